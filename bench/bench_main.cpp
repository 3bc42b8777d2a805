// The main of the Google Benchmark programs: "-h" prints the usage as
// "--help" does, as for every program of the project (the library knows
// only "--help").

#include <benchmark/benchmark.h>

#include <cstring>

int main(int argc, char** argv) {
  static char help[] = "--help";
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "-h") == 0) argv[i] = help;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
