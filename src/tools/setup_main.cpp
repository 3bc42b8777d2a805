// velmar-setup: lays out the main folder of a new installation before the
// server's first start (see server/main_folder_setup.h).
//
//   velmar-setup MAIN          lay out MAIN; on the first run prints the
//                              administrator's login and password, once
//   velmar-setup -check MAIN   status 0 when the server accepts MAIN as its
//                              main folder, 1 when the path rule refuses it
//   velmar-setup -size MAIN    prints the default base size limit for the
//                              volume holding MAIN (80 % of its free space)
//   velmar-setup -h | --help   prints the usage
//
// Status 0 on success, 1 on failure (the reason on stderr), 2 for a wrong
// command line.

#include <cstdio>
#include <string>
#include <string_view>

#include "server/process/main_folder_setup.h"

namespace {

using vel::server::UsersState;

constexpr const char* kUsage =
    "usage: velmar-setup [-check | -size] MAIN | -h | --help\n"
    "  MAIN         lay out the main folder MAIN (configuration file, first administrator)\n"
    "  -check MAIN  status 0 when the server accepts MAIN as its main folder, else 1\n"
    "  -size MAIN   print the default base size limit for the volume holding MAIN\n";

int Fail(const std::string& text) {
  std::fprintf(stderr, "velmar-setup: %s\n", text.c_str());
  return 1;
}

int LayOut(std::string_view folder) {
  vel::Result<vel::server::SetupReportT> r = vel::server::LayOutMainFolder(folder);
  if (!r) return Fail(r.error().Text());
  const std::string& main = r->mainPath;
  std::printf("velmar-setup: main folder %s\n", main.c_str());
  if (r->configWritten)
    std::printf(
        "velmar-setup: wrote %sconfig.db.json: TCP port 7777, web interface on port 7779, "
        "bases below %sbases/\n",
        main.c_str(), main.c_str());
  else
    std::printf("velmar-setup: kept %sconfig.db.json\n", main.c_str());

  switch (r->users) {
    case UsersState::Stored:
      std::printf("velmar-setup: the store holds users already: no administrator made\n");
      break;
    case UsersState::Pending:
      std::printf("velmar-setup: %sdb.udl waits for the server's import: no administrator made\n",
                  main.c_str());
      break;
    case UsersState::None:
      std::printf(
          "velmar-setup: first run: the server imports this administrator at its start\n"
          "\n"
          "    login:    %.*s\n"
          "    password: %s\n"
          "\n"
          "velmar-setup: the password is shown only this once and kept nowhere in clear: "
          "note it now and change it after the first login\n",
          static_cast<int>(vel::server::kAdminLogin.size()), vel::server::kAdminLogin.data(),
          r->password.c_str());
      break;
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (argc == 2 && (first == "-h" || first == "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && !first.starts_with("-")) return LayOut(first);
  if (argc != 3 || (first != "-check" && first != "-size")) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  vel::Result<std::string> main = vel::server::MainFolderPath(argv[2]);
  if (!main) return Fail(main.error().Text());
  if (first == "-check") return vel::server::MainFolderAllowed(*main) ? 0 : 1;
  vel::Result<std::string> size = vel::server::DefaultSizeLimitAt(*main);
  if (!size) return Fail(size.error().Text());
  std::printf("%s\n", size->c_str());
  return 0;
}
