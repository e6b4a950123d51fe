#include <unistd.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "audit_log/audit_log.hpp"
#include "auth/totp.hpp"
#include "foundation/base64.hpp"
#include "user/codec.hpp"
#include "user/user_store.hpp"

namespace tavik {
namespace {

StoredUser user_with_iterations(uint32_t iterations) {
    StoredUser u;
    u.id = "u-1";
    u.username = "admin";
    const std::string salt = *random_bytes(16);
    u.password_hash =
        PasswordHash{"pbkdf2-hmac-sha256", iterations, base64_encode(salt),
                     base64_encode(*pbkdf2_sha256("admin-password", salt, iterations, 32))};
    return u;
}

void BM_VerifyPassword(benchmark::State& state) {
    UserStore store({user_with_iterations(static_cast<uint32_t>(state.range(0)))}, "/nonexistent/users.json");
    for (auto _ : state) benchmark::DoNotOptimize(store.verify_password("admin", "admin-password"));
}
BENCHMARK(BM_VerifyPassword)->Arg(8)->Arg(1000)->Arg(100000);

void BM_HashPassword(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(hash_password("admin-password"));
}
BENCHMARK(BM_HashPassword);

void BM_VerifyTotpMiss(benchmark::State& state) {
    StoredUser u = user_with_iterations(8);
    u.totp = Totp{true, std::string("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"), 1u, std::nullopt};
    UserStore store({u}, "/nonexistent/users.json");
    for (auto _ : state) benchmark::DoNotOptimize(verify_totp(store, "admin", "000000", TotpTime{1111111111, 1000}));
}
BENCHMARK(BM_VerifyTotpMiss);

nlohmann::json sample_entry() {
    return {{"t", 1700000000u}, {"u", "u-0123456789abcdef"}, {"m", "P"},
            {"c", nlohmann::json::array({{{"p", "/io/status/output1"}, {"o", false}, {"n", true}}})}};
}

void BM_AuditLine(benchmark::State& state) {
    const nlohmann::json entry = sample_entry();
    for (auto _ : state) benchmark::DoNotOptimize(audit_line(entry));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuditLine);

void BM_AuditWriteEntry(benchmark::State& state) {
    char tmpl[] = "/tmp/audit-bench-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string line = *audit_line(sample_entry());
    for (auto _ : state) audit_write_entry(dir + "/audit.jsonl", 2097152, 3, line);
    state.SetItemsProcessed(state.iterations());
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AuditWriteEntry);

void BM_AuditReadNewest30(benchmark::State& state) {
    char tmpl[] = "/tmp/audit-bench-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string path = dir + "/audit.jsonl";
    const std::string line = *audit_line(sample_entry());
    {
        std::string all;
        for (int i = 0; i < 20000; ++i) all += line + "\n";
        FILE* f = std::fopen(path.c_str(), "w");
        std::fwrite(all.data(), 1, all.size(), f);
        std::fclose(f);
    }
    for (auto _ : state) benchmark::DoNotOptimize(audit_read_entries(path, 3, 0, 30));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AuditReadNewest30);

}  // namespace
}  // namespace tavik

BENCHMARK_MAIN();
