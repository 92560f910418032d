/* Plays Microsoft Edge in the tests under Wine: appends its command line (UTF-8) to the file
   that CORVANE_EDGE_LOG names, then exits. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static int append(const wchar_t* var, const char* text) {
  wchar_t path[1024];
  if (!GetEnvironmentVariableW(var, path, 1024)) return 0;
  FILE* f = _wfopen(path, L"ab");
  if (!f) return 0;
  fputs(text, f);
  fclose(f);
  return 1;
}

int main(void) {
  const wchar_t* cmd = GetCommandLineW();
  char out[8192];
  int n = WideCharToMultiByte(CP_UTF8, 0, cmd, -1, out, sizeof out - 1, NULL, NULL);
  if (n <= 0) return 1;
  strcat(out, "\n");
  return append(L"CORVANE_EDGE_LOG", out) ? 0 : 1;
}
