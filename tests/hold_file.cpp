// hold_file FILE: opens FILE the way Excel does while it shows it (read access, shared for reading
// only) and keeps it open until a line or the end arrives on standard input, so that a program
// writing to it finds it busy for as long as a test needs. Says "holding" once the file is open
// and "released" after it closed it.
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hold_file FILE\n");
    return 2;
  }
  HANDLE file = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold_file: cannot open %s (error %lu)\n", argv[1], GetLastError());
    return 1;
  }
  std::puts("holding");
  std::fflush(stdout);
  char line[16];
  std::fgets(line, sizeof line, stdin);
  CloseHandle(file);
  std::puts("released");
  return 0;
}
