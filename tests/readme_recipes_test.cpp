// README's recipes for the servers' own account files, run literally
// (scripts/run-readme-recipes: the fenced block after each
// "<!-- recipe: NAME -->") in a scratch directory, then judged by the
// server each is for: what the recipe's commands promise is what the server
// does. A recipe that no longer runs, or whose file the server reads
// otherwise, fails here, so the README cannot drift from the program.

#include "child_process.h"
#include "scratch_files.h"
#include "server_readers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string recipe_runner = std::string(SOURCE_DIR) + "/scripts/run-readme-recipes";

program_result run_runner(std::vector<std::string> args)
{
    program_run run{.path = recipe_runner, .env = base_environment()};
    run.args = std::move(args);
    return run_program(run);
}

// Runs the recipe `name` in `dir`/recipe, which it returns; `output`, when
// given, gets what the recipe wrote to standard output.
std::string run_recipe(const scratch_dir &dir, const std::string &name, std::string *output = nullptr)
{
    const std::string place = dir.path + "/recipe";
    auto ran = run_runner({name, place, USER_BINARY});
    EXPECT_EQ(ran.exit_code, 0) << "the recipe " << name << " failed:\n" << ran.out << ran.err;
    if (output != nullptr)
        *output = ran.out;
    return place;
}

} // namespace

// Every recipe in README.md is one that a test below judges: a new one
// needs its server's verdicts here.
TEST(readme_recipes, every_recipe_is_judged)
{
    auto listed = run_runner({"--list"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.out, "pam\nhtpasswd\ndovecot\nproftpd\nbridge\n");
}

// A marker without its block is an error that says so, not an empty
// recipe that passes.
TEST(readme_recipes, a_lost_block_is_an_error)
{
    scratch_dir dir;
    write_file(dir.path + "/README.md", "<!-- recipe: lost -->\nThe block went elsewhere.\n\n```sh\ntrue\n```\n");
    program_run run{.path = recipe_runner, .env = base_environment()};
    run.env.push_back("README=" + dir.path + "/README.md");
    run.args = {"lost", dir.path + "/recipe", USER_BINARY};
    auto ran = run_program(run);
    EXPECT_EQ(ran.exit_code, 2);
    EXPECT_NE(ran.err.find("<!-- recipe: lost -->"), std::string::npos) << ran.err;
    run.args[0] = "missing";
    EXPECT_EQ(run_program(run).exit_code, 2);
}

TEST(readme_recipes, pam)
{
    if (auto why = pam_service::missing(); !why.empty())
        GTEST_SKIP() << why;
    scratch_dir dir;
    const std::string place = run_recipe(dir, "pam");
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::string file = place + "/passwd";
    pam_service pam;
    ASSERT_EQ(pam.start(dir.path, file), "");
    EXPECT_EQ(pam.verdict("ann", "s3cret"), "refused") << "locked";
    EXPECT_EQ(pam.verdict("bob", "n3w"), "accepted");
    EXPECT_EQ(pam.verdict("bob", "t0psecret"), "refused") << "the old password";
}

// The session's CP437 frame reaches the terminal as UTF-8's box drawing.
TEST(readme_recipes, bridge)
{
    scratch_dir dir;
    std::string output;
    run_recipe(dir, "bridge", &output);
    EXPECT_NE(output.find("\u2554\u2550\u2550\u2557"), std::string::npos) << output;
}

TEST(readme_recipes, dovecot)
{
    if (auto why = dovecot_server::missing(); !why.empty())
        GTEST_SKIP() << why;
    scratch_dir dir;
    const std::string place = run_recipe(dir, "dovecot");
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::string file = place + "/users";
    EXPECT_TRUE(read_file(file).starts_with("# mail accounts of example.org\n")) << read_file(file);
    dovecot_server dovecot;
    ASSERT_NO_FATAL_FAILURE(dovecot.start(dir.path, file));
    EXPECT_EQ(dovecot.verdict("ann@example.org", "new pw"), "accepted");
    EXPECT_EQ(dovecot.verdict("ann@example.org", "ann pw"), "refused");
    auto ann = dovecot.userdb("ann@example.org");
    EXPECT_EQ(ann["quota_rule"], "*:storage=2G") << ann[""] << read_file(file);
    EXPECT_EQ(ann["home"], "/var/vmail/example.org/ann") << "default_fields fills an empty home";
    EXPECT_EQ(ann["uid"], "5000");
    EXPECT_EQ(dovecot.verdict("cat@example.org", "cat pw"), "refused") << "locked";
    EXPECT_EQ(dovecot.userdb("cat@example.org")["home"], "/srv/mail/cat");
    EXPECT_EQ(dovecot.verdict("bob@example.org", "bob pw"), "refused") << "removed";
}

TEST(readme_recipes, proftpd)
{
    if (auto why = proftpd_server::missing(); !why.empty())
        GTEST_SKIP() << why;
    scratch_dir dir;
    const std::string place = run_recipe(dir, "proftpd");
    ASSERT_FALSE(::testing::Test::HasFailure());
    // The sessions change to uid 5000 and into the home.
    for (const std::string &path : {dir.path, place})
        std::filesystem::permissions(path, std::filesystem::perms(0711));
    std::filesystem::permissions(place + "/ftp", std::filesystem::perms(0755));
    proftpd_server proftpd;
    ASSERT_NO_FATAL_FAILURE(proftpd.start(dir.path, place + "/ftpd.passwd"));
    EXPECT_EQ(proftpd.login("dan", "new pw"), "230");
    EXPECT_EQ(proftpd.login("dan", "dan pw"), "530");
    EXPECT_EQ(proftpd.login("eve", "eve pw"), "530") << "locked";
}

TEST(readme_recipes, htpasswd)
{
    for (const std::string &why : {nginx_server::missing(), apache_server::missing()})
        if (!why.empty())
            GTEST_SKIP() << why;
    scratch_dir dir;
    const std::string place = run_recipe(dir, "htpasswd");
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::string file = place + "/site.htpasswd";
    nginx_server nginx;
    apache_server apache;
    ASSERT_NO_FATAL_FAILURE(nginx.start(dir.path, file));
    ASSERT_NO_FATAL_FAILURE(apache.start(dir.path, file));
    struct row {
        const char *name, *password, *status;
    } rows[] = {
        {"fay", "fay pw", "200"},  // added at the prompt
        {"fay", "gus pw", "401"},  // another's password
        {"gus", "gus pw", "401"},  // locked
        {"hal", "hal pw", "401"},  // removed
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + r.password);
        EXPECT_EQ(nginx.status(r.name, r.password), r.status) << read_file(file);
        EXPECT_EQ(apache.status(r.name, r.password), r.status) << apache.log();
    }
}
