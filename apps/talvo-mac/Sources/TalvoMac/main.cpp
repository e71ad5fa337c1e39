// TalvoMac: the desktop app's entry.
#include "TalvoMac/Shell/AppShell.h"

int main(int argc, char** argv) { return talvo::mac::AppShell::main(argc, argv); }
