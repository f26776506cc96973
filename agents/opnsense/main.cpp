#include "common/logger.h"

int main() {
  agent::Logger::Printf("opnsense-agent: not yet wired");
  return 0;
}
