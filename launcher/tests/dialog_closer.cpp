// Waits for the launcher's message box (caption "Quorvane"), writes what it
// shows to a file as UTF-8, then presses OK, so a test can check the one
// dialog the launcher has without a person at the screen.
//
//   qvn-dialog-closer.exe <out file> <launcher path>
//
// Only a box of the launcher at that path counts, so another program's
// window with the same caption, in a prefix shared by parallel tests, is
// left alone.
// The file holds the text, then a line "buttons:" with the visible buttons.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {
std::string utf8(const std::wstring& w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}
struct Search {
  const wchar_t* launcher;
  HWND found;
};

BOOL CALLBACK visit(HWND w, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  wchar_t cls[64] = {}, caption[64] = {};
  GetClassNameW(w, cls, 64);
  GetWindowTextW(w, caption, 64);
  if (lstrcmpW(cls, L"#32770") != 0 || lstrcmpW(caption, L"Quorvane") != 0) return TRUE;
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!p) return TRUE;
  wchar_t image[32768];
  DWORD len = 32768;
  const bool ours = QueryFullProcessImageNameW(p, 0, image, &len) && lstrcmpiW(image, search->launcher) == 0;
  CloseHandle(p);
  if (!ours) return TRUE;
  search->found = w;
  return FALSE;
}
}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc < 3) return 2;
  Search search{argv[2], nullptr};
  for (int i = 0; i < 1200 && !search.found; ++i) {
    EnumWindows(visit, reinterpret_cast<LPARAM>(&search));
    if (!search.found) Sleep(50);
  }
  HWND box = search.found;
  if (!box) return 3;
  wchar_t text[4096] = {};
  // 0xFFFF is the message box's text control.
  GetDlgItemTextW(box, 0xFFFF, text, 4096);
  std::string out = utf8(text) + "\nbuttons:";
  const struct {
    int id;
    const char* name;
  } buttons[] = {{IDOK, "OK"}, {IDCANCEL, "Cancel"}, {IDYES, "Yes"}, {IDNO, "No"}, {IDRETRY, "Retry"}};
  for (const auto& b : buttons) {
    HWND h = GetDlgItem(box, b.id);
    if (h && IsWindowVisible(h)) {
      out += " ";
      out += b.name;
    }
  }
  out += "\n";
  HANDLE f = CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD wrote = 0;
  WriteFile(f, out.data(), static_cast<DWORD>(out.size()), &wrote, nullptr);
  CloseHandle(f);
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  return 0;
}
