// The fuzz targets' checks without libFuzzer, in every build: each corpus
// file replayed (found inputs are kept there as regression cases), the
// inputs of defects still open, and a seeded random driver of the node's
// step interpreter.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "insmod_input.h"
#include "node_steps.h"
#include "text_inputs.h"

namespace {

namespace fs = std::filesystem;

struct Input {
    std::string target;  // node, scenario, vcd, insmod
    fs::path path;
};

// The files of fuzz/SUBDIR/TARGET, in name order.
std::vector<Input> inputs(const char *subdir, std::initializer_list<const char *> targets) {
    std::vector<Input> out;
    for (const char *target : targets) {
        const fs::path dir = fs::path(TZ2_FUZZ_DIR) / subdir / target;
        std::vector<fs::path> files;
        if (fs::is_directory(dir))
            for (const auto &e : fs::directory_iterator(dir))
                if (e.is_regular_file()) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const auto &f : files) out.push_back({target, f});
    }
    return out;
}

// What the target's check says of the file: empty when every invariant held.
std::string check(const Input &in) {
    std::ifstream f(in.path, std::ios::binary);
    if (!f) return "cannot read " + in.path.string();
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string bytes = ss.str();
    const auto *data = reinterpret_cast<const std::uint8_t *>(bytes.data());
    if (in.target == "node") return tz2fuzz::run_node_steps(data, bytes.size());
    if (in.target == "scenario") return tz2fuzz::check_scenario_text(data, bytes.size());
    if (in.target == "insmod") return tz2fuzz::check_insmod_object(data, bytes.size());
    return tz2fuzz::check_vcd_text(data, bytes.size());
}

std::string input_name(const ::testing::TestParamInfo<Input> &info) {
    std::string name = info.param.target + "_" + info.param.path.filename().string();
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

class Corpus : public ::testing::TestWithParam<Input> {};

TEST_P(Corpus, InputKeepsEveryInvariant) { EXPECT_EQ(check(GetParam()), ""); }

INSTANTIATE_TEST_SUITE_P(Fuzz, Corpus, ::testing::ValuesIn(inputs("corpus", {"node", "scenario", "vcd", "insmod"})),
                         input_name);

// Inputs that found a defect still open: each must still break an invariant.
// Once one passes, its defect is mended: move the file to fuzz/corpus/TARGET,
// where it guards against the defect's return.
class KnownDefect : public ::testing::TestWithParam<Input> {};

TEST_P(KnownDefect, StillBreaksAnInvariant) {
    EXPECT_NE(check(GetParam()), "")
        << GetParam().path << " keeps every invariant now: move it to fuzz/corpus/" << GetParam().target;
}

INSTANTIATE_TEST_SUITE_P(Fuzz, KnownDefect, ::testing::ValuesIn(inputs("known", {"node"})),
                         input_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(KnownDefect);

// Random steps, a few hundred bytes per seed: the same invariants as the
// node target, where no libFuzzer runs (the ARM build among them).
class SeededNodeSteps : public ::testing::TestWithParam<int> {};

TEST_P(SeededNodeSteps, KeepEveryInvariant) {
    std::mt19937_64 rng(static_cast<std::uint64_t>(GetParam()));
    std::vector<std::uint8_t> bytes(400);
    for (auto &b : bytes) b = static_cast<std::uint8_t>(rng());
    // As the campaign does: open defects (fuzz/known/node) let pass.
    const std::string broken =
        tz2fuzz::run_node_steps(bytes.data(), bytes.size(), "", tz2fuzz::OpenDefects::Tolerate);
    if (broken.empty()) return;
    // Kept as a node input: replay it with the fuzz target or add it to the corpus.
    const fs::path kept = fs::path(TZ2_TEST_BINARY_DIR) / ("seeded-node-" + std::to_string(GetParam()));
    std::ofstream(kept, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ADD_FAILURE() << "seed " << GetParam() << ": " << broken << "\n    input kept as " << kept;
}

INSTANTIATE_TEST_SUITE_P(Fuzz, SeededNodeSteps, ::testing::Range(1, 33));

}  // namespace
