// Entry point of the desktop program.
#include "desktop/app.hpp"

int main() { return bv::desktop::desktop_main(); }
