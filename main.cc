// The Ferrolux build agent.
#include "agent/lifecycle.h"

int main(int argc, char** argv) { fx::runAgent(argc, argv); }
