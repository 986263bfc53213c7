// The engine's executable.
#include "web/server.hpp"

int main() { return server::main(); }
