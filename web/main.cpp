// The engine's executable.
#include "web/arranque.hpp"

int main() { return server::main(); }
