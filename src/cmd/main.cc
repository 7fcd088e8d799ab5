#include "cmd/root.h"

int main(int argc, char** argv) {
  auto root = quorvane::cmd::NewRootCmd();
  return root->Execute(argc, argv);
}
