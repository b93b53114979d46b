#pragma once

// The programs that read account files, each started by a test in the
// foreground on an account file of any name, with its configuration, state,
// logs, sockets and pid in a scratch directory, asked as its clients ask it,
// and ended by its process id when the object goes. Each has `missing()`:
// why it cannot run here (a reason to skip), empty when it can; then
// `start()`, which fails the test (fatally) when the server does not come
// up. Every test that asks one of them asks it through these, so that a
// reader's set-up and its readiness are mended in one place.

#include "child_process.h"
#include "peer_servers.h"
#include "scratch_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <glob.h>
#include <grp.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Waits until `ready` holds; false at the (generous) deadline.
template <typename Ready> bool wait_until(Ready ready, int timeout_ms = 15000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Dovecot with a passwd-file passdb and userdb on the account file, and no
// protocol: doveadm alone talks to it, through the auth sockets in the
// scratch base_dir. default_fields give uid and gid 5000 and a home under
// /var/vmail, as a virtual-user set-up has them, so an account whose
// numbers or home are empty in the file gets these, and one whose home is
// written shows that one instead.
class dovecot_server {
public:
    static std::string missing()
    {
        if (geteuid() != 0)
            return "Dovecot's master process and its auth service run as root";
        if (!installed("/usr/sbin/dovecot") || !installed("/usr/bin/doveadm"))
            return "dovecot-core is not installed (scripts/install-deps installs it)";
        return "";
    }

    // The account file need not exist yet.
    void start(const std::string &directory, const std::string &account_file)
    {
        dir = directory;
        file = account_file;
        configuration = dir + "/dovecot.conf";
        // No delay after a refusal, nor before the next question (the auth
        // penalty is off when its listener has mode 0); root as the login
        // and internal user, so that no user of the package is needed and
        // an account file of mode 0600 is read.
        write_file(configuration, "base_dir = " + dir + "/run\nstate_dir = " + dir + "/state\n"
                                  "log_path = " + dir + "/dovecot.log\n"
                                  "protocols =\nssl = no\nauth_failure_delay = 0\n"
                                  "default_login_user = root\ndefault_internal_user = root\n"
                                  "passdb {\n  driver = passwd-file\n  args = scheme=CRYPT " + account_file + "\n}\n"
                                  "userdb {\n  driver = passwd-file\n  args = " + account_file + "\n"
                                  "  default_fields = uid=5000 gid=5000 home=/var/vmail/%d/%n\n}\n"
                                  "service anvil {\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n");
        std::filesystem::create_directories(dir + "/state");
        program_run run{.path = "/usr/sbin/dovecot", .env = base_environment()};
        run.args = {"-F", "-c", configuration};
        ASSERT_TRUE(server.start(run));
        // The master makes every listener before it starts any service, and
        // starts the auth service when doveadm first connects.
        ASSERT_TRUE(wait_until([&] {
            return std::filesystem::is_socket(dir + "/run/auth-client")
                   && std::filesystem::is_socket(dir + "/run/auth-userdb");
        }, failure_bound(15000))) << server.errors() << read_file(dir + "/dovecot.log");
        // Ready once its auth service answers; every service has its
        // settings by then, so none is left waiting for them at the stop.
        ASSERT_EQ(verdict("nobody", "x"), "refused");
    }

    ~dovecot_server() { stop_server(server); }

    program_result doveadm(std::vector<std::string> args)
    {
        program_run run{.path = "/usr/bin/doveadm", .env = base_environment()};
        run.args = {"-c", configuration};
        run.args.insert(run.args.end(), args.begin(), args.end());
        return run_program(run);
    }

    // Dovecot's verdict on `password` for `name`: "accepted", "refused", or
    // (when doveadm could not ask) what it printed.
    std::string verdict(const std::string &name, const std::string &password)
    {
        let_dovecot_see_the_file();
        auto test = doveadm({"auth", "test", name, password});
        if (test.exit_code == 0 && test.out.find("auth succeeded") != std::string::npos)
            return "accepted";
        // 77: EX_NOPERM, doveadm's answer to a refusal.
        if (test.exit_code == 77 && test.out.find("auth failed") != std::string::npos)
            return "refused";
        return test.out + test.err + read_file(dir + "/dovecot.log");
    }

    // The fields that the userdb gives `name` (`doveadm user`), by name;
    // only the key "" (with doveadm's output) when the look-up failed.
    std::map<std::string, std::string> userdb(const std::string &name)
    {
        let_dovecot_see_the_file();
        auto lookup = doveadm({"user", name});
        if (lookup.exit_code != 0)
            return {{"", lookup.out + lookup.err}};
        std::map<std::string, std::string> fields;
        std::istringstream lines(lookup.out);
        std::string line;
        std::getline(lines, line);  // the heading "field value"
        while (std::getline(lines, line)) {
            auto tab = line.find('\t');
            fields[line.substr(0, tab)] = tab == std::string::npos ? "" : line.substr(tab + 1);
        }
        return fields;
    }

private:
    // Dovecot looks at its passwd-file at most once a second, and reloads
    // it only when its modification time in whole seconds, or its size, has
    // changed: a change that keeps the size (a new password of the same
    // method) in the second of the last look goes unseen. So every question
    // waits until the clock has passed the second of the file's last
    // change: the look before it was earlier still, and the next change
    // comes after this look. A question with no change since the last one
    // waits for nothing.
    void let_dovecot_see_the_file()
    {
        struct stat info {};
        if (stat(file.c_str(), &info) != 0)
            return;
        while (time(nullptr) <= info.st_mtim.tv_sec)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    std::string dir, file, configuration;
    child_process server;
};

// ProFTPD standalone on a free port of 127.0.0.1, authenticating against
// the account file alone. A session changes to the account's user number
// and into its home, so the scratch directory must be open for traversal
// (mode 0711) and the homes readable.
class proftpd_server {
public:
    static std::string missing()
    {
        if (geteuid() != 0)
            return "ProFTPD's sessions change to the account's user number, which needs root";
        if (!installed("/usr/sbin/proftpd") || !installed("/usr/bin/curl"))
            return "proftpd-core and curl are not installed (scripts/install-deps installs them)";
        return "";
    }

    // The account file must exist when ProFTPD starts.
    void start(const std::string &directory, const std::string &account_file)
    {
        dir = directory;
        port = free_port();
        ASSERT_GT(port, 0);
        // No delay on a failed login, no wtmp, no name look-up: a refusal
        // answers at once and nothing outside the scratch directory is
        // written.
        write_file(dir + "/proftpd.conf",
                   "ServerType standalone\nDefaultAddress 127.0.0.1\nSocketBindTight on\nUseIPv6 off\n"
                   "Port " + std::to_string(port) + "\n"
                   "User nobody\nGroup nogroup\n"
                   "PidFile " + dir + "/proftpd.pid\nScoreboardFile " + dir + "/proftpd.scoreboard\n"
                   "SystemLog " + dir + "/proftpd.log\nTransferLog NONE\nWtmpLog off\n"
                   "DelayEngine off\nUseReverseDNS off\n"
                   "AuthOrder mod_auth_file.c\nAuthUserFile " + account_file + "\nRequireValidShell off\n");
        program_run run{.path = "/usr/sbin/proftpd", .env = base_environment()};
        run.args = {"-n", "-c", dir + "/proftpd.conf"};
        ASSERT_TRUE(server.start(run));
        ASSERT_TRUE(wait_for_listener(port)) << server.errors() << read_file(dir + "/proftpd.log");
    }

    ~proftpd_server() { stop_server(server); }

    // ProFTPD's last answer to the login: "230" logged in, "530" refused;
    // anything else is what curl printed.
    std::string login(const std::string &name, const std::string &password)
    {
        program_run run{.path = "/usr/bin/curl", .env = base_environment()};
        run.args = {"-s", "-v", "--max-time", "10", "--user", name + ":" + password,
                    "ftp://127.0.0.1:" + std::to_string(port) + "/"};
        auto result = run_program(run);
        for (const char *code : {"230", "530"})
            if (result.err.find(std::string("\n< ") + code + " ") != std::string::npos)
                return code;
        return result.err + read_file(dir + "/proftpd.log");
    }

private:
    std::string dir;
    child_process server;
    int port = -1;
};

// A home directory for FTP accounts in `directory`, which it returns: a
// ProFTPD session changes to the account's user number and into its home,
// so `directory` is opened for traversal and the home made readable.
inline std::string make_ftp_home(const std::string &directory)
{
    const std::string home = directory + "/ftp";
    std::filesystem::create_directory(home);
    std::filesystem::permissions(directory, std::filesystem::perms(0711));
    std::filesystem::permissions(home, std::filesystem::perms(0755));
    return home;
}

// PAM's pam_pwdfile on an account file of any name, asked by pamtester
// through a service file of the test's own. The real /etc is never touched:
// the service file lies in the scratch directory, which is bound over
// /etc/pam.d in a mount namespace of pamtester's own.
class pam_service {
public:
    static std::string missing()
    {
        if (geteuid() != 0)
            return "binding a service directory over /etc/pam.d needs root";
        glob_t found{};
        bool module = glob("/{usr/,}lib/{*/,}security/pam_pwdfile.so", GLOB_BRACE, nullptr, &found) == 0;
        globfree(&found);
        if (!installed("/usr/bin/pamtester") || !module)
            return "pamtester and libpam-pwdfile are not installed (scripts/install-deps installs them)";
        return "";
    }

    // Writes the service file; returns why PAM cannot be asked here (no
    // private /etc/pam.d could be had), empty when it can.
    std::string start(const std::string &directory, const std::string &account_file)
    {
        services = directory + "/pam.d";
        std::filesystem::create_directories(services);
        // nodelay: a refusal answers at once instead of after PAM's delay.
        write_file(services + "/" + service, "auth required pam_pwdfile.so nodelay pwdfile=" + account_file + "\n"
                                             "account required pam_permit.so\n");
        auto probe = ask("nobody", "x");
        return probe.exit_code == 100 ? "cannot bind a directory over /etc/pam.d here: " + probe.err : "";
    }

    // PAM's verdict on `password` for `name`: "accepted", "refused", or why
    // it could not be asked.
    std::string verdict(const std::string &name, const std::string &password)
    {
        auto answer = ask(name, password);
        if (answer.exit_code == 100)
            return "no private /etc/pam.d: " + answer.err;
        return answer.exit_code == 0 ? "accepted" : "refused";
    }

private:
    // pamtester's answer: status 0 when PAM accepts; 100 when the service
    // directory could not be put in place.
    program_result ask(const std::string &name, const std::string &password)
    {
        program_run run{.path = "/usr/bin/unshare", .env = base_environment(), .input = password + "\n"};
        run.args = {"--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                    "mount --bind \"$1\" /etc/pam.d || exit 100\n"
                    "exec pamtester \"$2\" \"$3\" authenticate\n",
                    "sh", services, service, name};
        auto result = run_program(run);
        EXPECT_FALSE(result.timed_out);
        return result;
    }

    const std::string service = "user-pwdfile-test";
    std::string services;
};

// The HTTP status of a basic-authentication request for `url`; "000" when
// nothing answered.
inline std::string http_status(const std::string &url, const std::string &name, const std::string &password)
{
    program_run run{.path = "/usr/bin/curl", .env = base_environment()};
    run.args = {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", "-u", name + ":" + password, url};
    return run_program(run).out;
}

// A page behind basic authentication, for the web servers to serve: a file,
// since an answer made up by the configuration comes before the check.
inline void write_page(const std::string &dir)
{
    std::filesystem::create_directories(dir + "/www");
    write_file(dir + "/www/index.html", "behind the door\n");
    std::filesystem::permissions(dir + "/www", std::filesystem::perms(0755));
    std::filesystem::permissions(dir + "/www/index.html", std::filesystem::perms(0644));
}

// nginx in the foreground, one process (ours, so it reads a file of mode
// 0600), on a free port of 127.0.0.1.
class nginx_server {
public:
    static std::string missing()
    {
        if (!installed("/usr/sbin/nginx") || !installed("/usr/bin/curl"))
            return "nginx and curl are not installed (scripts/install-deps installs nginx-light and curl)";
        return "";
    }

    void start(const std::string &directory, const std::string &account_file)
    {
        dir = directory + "/nginx";
        std::filesystem::create_directories(dir);
        write_page(dir);
        port = free_port();
        ASSERT_GT(port, 0);
        write_file(dir + "/nginx.conf",
                   "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\nerror_log " + dir + "/error.log;\n"
                   "events { worker_connections 16; }\n"
                   "http {\n  access_log off;\n"
                   "  client_body_temp_path " + dir + "/body;\n  proxy_temp_path " + dir + "/proxy;\n"
                   "  fastcgi_temp_path " + dir + "/fastcgi;\n  uwsgi_temp_path " + dir + "/uwsgi;\n"
                   "  scgi_temp_path " + dir + "/scgi;\n"
                   "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + dir + "/www;\n"
                   "    location / { auth_basic \"user test\"; auth_basic_user_file " + account_file + "; }\n"
                   "  }\n}\n");
        program_run run{.path = "/usr/sbin/nginx", .env = base_environment()};
        run.args = {"-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"};
        ASSERT_TRUE(server.start(run));
        ASSERT_TRUE(wait_for_listener(port)) << server.errors() << read_file(dir + "/error.log");
    }

    ~nginx_server() { stop_server(server); }

    // "200" for the right password, "401" for a refusal.
    std::string status(const std::string &name, const std::string &password)
    {
        return http_status("http://127.0.0.1:" + std::to_string(port) + "/index.html", name, password);
    }

private:
    std::string dir;
    child_process server;
    int port = -1;
};

// Apache httpd (apache2) in one process (-X) on a free port of 127.0.0.1,
// with only the modules that basic authentication against a file needs.
// Run as root, it serves as nobody:nogroup, so the scratch directory is
// opened for traversal and the account file is given the group nogroup and
// mode 0640 (a save keeps both) before the server first reads it.
class apache_server {
public:
    static std::string missing()
    {
        if (!installed("/usr/sbin/apache2") || !installed("/usr/bin/curl"))
            return "apache2 and curl are not installed (scripts/install-deps installs apache2-bin and curl)";
        return "";
    }

    void start(const std::string &directory, const std::string &account_file)
    {
        dir = directory + "/apache";
        std::filesystem::create_directories(dir);
        write_page(dir);
        std::string serve_as;
        if (geteuid() == 0) {
            const group *nogroup = getgrnam("nogroup");
            ASSERT_NE(nogroup, nullptr) << "no group nogroup";
            ASSERT_EQ(chown(account_file.c_str(), 0, nogroup->gr_gid), 0) << account_file;
            ASSERT_EQ(chmod(account_file.c_str(), 0640), 0);
            std::filesystem::permissions(directory, std::filesystem::perms(0711));
            std::filesystem::permissions(dir, std::filesystem::perms(0711));
            serve_as = "User nobody\nGroup nogroup\n";
        }
        port = free_port();
        ASSERT_GT(port, 0);
        const std::string modules = "/usr/lib/apache2/modules/";
        std::string load;
        for (const char *module : {"mpm_prefork", "authn_core", "authn_file", "authz_core", "authz_user", "auth_basic"})
            load += std::string("LoadModule ") + module + "_module " + modules + "mod_" + module + ".so\n";
        write_file(dir + "/httpd.conf",
                   "ServerRoot " + dir + "\nServerName 127.0.0.1\nListen 127.0.0.1:" + std::to_string(port) + "\n"
                   "PidFile " + dir + "/httpd.pid\nErrorLog " + dir + "/error.log\nDefaultRuntimeDir " + dir + "\n"
                   + serve_as + load + "DocumentRoot " + dir + "/www\n"
                   "<Directory " + dir + "/www>\n  AuthType Basic\n  AuthName \"user test\"\n"
                   "  AuthUserFile " + account_file + "\n  Require valid-user\n</Directory>\n");
        program_run run{.path = "/usr/sbin/apache2", .env = base_environment()};
        run.args = {"-f", dir + "/httpd.conf", "-X"};
        ASSERT_TRUE(server.start(run));
        // The pid file comes after the configuration is taken, the listener
        // before the first request is accepted.
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir + "/httpd.pid"); }))
            << server.errors() << read_file(dir + "/error.log");
        ASSERT_TRUE(wait_for_listener(port)) << server.errors() << read_file(dir + "/error.log");
    }

    ~apache_server() { stop_server(server); }

    std::string status(const std::string &name, const std::string &password)
    {
        return http_status("http://127.0.0.1:" + std::to_string(port) + "/index.html", name, password);
    }

    std::string log() const { return read_file(dir + "/error.log"); }

private:
    std::string dir;
    child_process server;
    int port = -1;
};
