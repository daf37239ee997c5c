// Costs of the string type: copying (one atomic increment), appending under
// the growth rule, and the formatting engine against plain snprintf.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "foundation/strings/CStr.h"

namespace {

// Each round also destroys its copy, so the time covers taking a share of the text and giving it
// up again.
void BM_CStrCopy(benchmark::State& state) {
    CStr source("a typical remote path/with/several/components.txt");
    for (auto _ : state) {
        CStr copy(source);
        benchmark::DoNotOptimize(copy.GetData());
    }
}
BENCHMARK(BM_CStrCopy);

void BM_CStrCopyThreads(benchmark::State& state) {
    // Being static, one source serves all the threads, so their copies contend for the same
    // reference count; the one-thread run is the baseline for the four-thread one.
    static CStr source("shared between threads");
    for (auto _ : state) {
        CStr copy(source);
        benchmark::DoNotOptimize(copy.GetData());
    }
}
BENCHMARK(BM_CStrCopyThreads)->Threads(1)->Threads(4);

void BM_CStrConstructSmall(benchmark::State& state) {
    for (auto _ : state) {
        CStr s("md5");
        benchmark::DoNotOptimize(s.GetData());
    }
}
BENCHMARK(BM_CStrConstructSmall);

// Appending n pieces of 16 bytes to one string.
void BM_CStrAppend(benchmark::State& state) {
    const int pieces = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // A fresh string each round makes every round pay for growth from empty again.
        CStr s;
        for (int i = 0; i < pieces; ++i) s += "0123456789abcdef";
        benchmark::DoNotOptimize(s.Len());
    }
    // Each piece is 16 characters, so 1024 pieces count as 16384 bytes per round.
    state.SetBytesProcessed(state.iterations() * pieces * 16);
}
BENCHMARK(BM_CStrAppend)->Arg(16)->Arg(1024)->Arg(65536);

// Copy-on-write: a shared string changed once per round.
void BM_CStrCopyOnWrite(benchmark::State& state) {
    CStr source(std::string(static_cast<size_t>(state.range(0)), 'x').c_str());
    for (auto _ : state) {
        CStr copy(source);
        // The copy still shares its text with source here, so it needs its own buffer before the
        // write; source keeps its text, and the next round starts shared again.
        copy.MakeWritable(copy.Len());
        copy.SetAt(0, 'y');
        benchmark::DoNotOptimize(copy.GetData());
    }
}
BENCHMARK(BM_CStrCopyOnWrite)->Arg(64)->Arg(4096);

void BM_CStrFormat(benchmark::State& state) {
    CStr s;
    for (auto _ : state) {
        // The braces make the argument 64 bits wide, as %I64d expects in a variadic call; the
        // result is "/bucket/1099511627776/0000beef-42.dat".
        s.Format("/%s/%I64d/%08x-%d.dat", "bucket", int64{1099511627776}, 0xBEEF, 42);
        benchmark::DoNotOptimize(s.Len());
    }
}
BENCHMARK(BM_CStrFormat);

void BM_SnprintfReference(benchmark::State& state) {
    char buf[128];
    for (auto _ : state) {
        // Same fields and values as in BM_CStrFormat, with %lld for the 64-bit one; the 37
        // characters fit the buffer.
        int n = std::snprintf(buf, sizeof buf, "/%s/%lld/%08x-%d.dat", "bucket", 1099511627776LL, 0xBEEF, 42);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_SnprintfReference);

void BM_CStrFormatFloat(benchmark::State& state) {
    CStr s;
    for (auto _ : state) {
        // The doubled percent sign prints one, giving "12.35%".
        s.Format("%.2f%%", 12.3456);
        benchmark::DoNotOptimize(s.Len());
    }
}
BENCHMARK(BM_CStrFormatFloat);

}  // namespace
