// A stand-in for the mysql client: records how it was called and answers as told.
#include "support/fake_cli.h"

int main(int argc, char **argv) { return qv::test::fakeCliMain("mysql", argc, argv); }
