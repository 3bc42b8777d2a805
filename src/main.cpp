// The server executable.

#include "server/start.h"

int main(int argc, char** argv) {
  vel::server::RunServerProcess(argc, argv, vel::server::DefaultHooks());
}
