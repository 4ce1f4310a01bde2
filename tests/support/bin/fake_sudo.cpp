// A stand-in for sudo: records how it was called; with -S it reads the password
// from standard input and compares it with FAKE_SUDO_PASSWORD, complaining the way
// sudo does when it differs.
#include "support/fake_cli.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
    std::string input;
    const int code = qv::test::fakeCliMain("sudo", argc, argv, &input);
    bool fromStdin = false;
    for (int i = 1; i < argc; ++i) fromStdin = fromStdin || std::string(argv[i]) == "-S";
    if (!fromStdin) return code;
    const std::string line = input.substr(0, input.find('\n'));
    const char *expected = std::getenv("FAKE_SUDO_PASSWORD");
    if (!expected || line != expected) {
        std::fputs("Sorry, try again.\nsudo: 1 incorrect password attempt\n", stderr);
        return 1;
    }
    return code;
}
