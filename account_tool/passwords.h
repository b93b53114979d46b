#pragma once

// Password entry and hashing for the account commands.

// Seeds the generator that salts are drawn from. The run does this once, at
// start-up, with the current time; nothing else seeds it.
void seed_salt_generator(unsigned seed);
