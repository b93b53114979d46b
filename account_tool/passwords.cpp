#include "passwords.h"

// Placeholder until hashing is built.
void seed_salt_generator(unsigned) {}
