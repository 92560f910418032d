/* Plays Microsoft Edge in the test under Wine: appends its command line (UTF-8) to the file
   that CORVANE_EDGE_LOG names, then exits. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

int main(void) {
  const wchar_t* cmd = GetCommandLineW();
  char out[8192];
  int n = WideCharToMultiByte(CP_UTF8, 0, cmd, -1, out, sizeof out, NULL, NULL);
  wchar_t path[1024];
  if (n <= 0 || !GetEnvironmentVariableW(L"CORVANE_EDGE_LOG", path, 1024)) return 1;
  FILE* f = _wfopen(path, L"ab");
  if (!f) return 1;
  fprintf(f, "%s\n", out);
  fclose(f);
  return 0;
}
