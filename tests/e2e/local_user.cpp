// The person at the machine for the end-to-end tests (the LocalUser of the
// remote-input fixtures): keys and pointer moves from the X server's own
// devices, not XTest's, so the engine sees them as local input. One command
// per line on standard input, one answer line each:
//   key <keysym name> down|up   -> ok
//   move <dx> <dy>              -> ok
//   where                       -> <x> <y>   (the pointer on the root window)
#include "input_fixture.h"

#include <iostream>
#include <sstream>
#include <string>

int main() {
  test_input::LocalUser user;
  if (user.display() == nullptr || !user.ok()) {
    std::cout << "error no Xvfb devices" << std::endl;
    return 1;
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    if (op == "key") {
      std::string name, dir;
      in >> name >> dir;
      user.key(user.keycode(name.c_str()), dir == "down");
      std::cout << "ok" << std::endl;
    } else if (op == "move") {
      int dx = 0, dy = 0;
      in >> dx >> dy;
      user.move_by(dx, dy);
      std::cout << "ok" << std::endl;
    } else if (op == "where") {
      Window root = 0, child = 0;
      int x = 0, y = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      XQueryPointer(user.display(), DefaultRootWindow(user.display()), &root, &child, &x, &y, &wx, &wy, &mask);
      std::cout << x << " " << y << std::endl;
    } else {
      std::cout << "error unknown" << std::endl;
    }
  }
  return 0;
}
