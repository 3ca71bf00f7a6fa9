// The fuzz targets' checks without libFuzzer, in every build: each corpus
// file replayed (found inputs are kept there as regression cases), and a
// seeded random driver of the node's step interpreter.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "node_steps.h"
#include "text_inputs.h"

namespace {

namespace fs = std::filesystem;

using Check = std::string (*)(const std::uint8_t *, std::size_t);

struct CorpusFile {
    std::string target;
    fs::path path;
};

std::vector<CorpusFile> corpus() {
    std::vector<CorpusFile> out;
    for (const char *target : {"node", "scenario", "vcd"}) {
        const fs::path dir = fs::path(TZ2_FUZZ_CORPUS) / target;
        std::vector<fs::path> files;
        if (fs::is_directory(dir))
            for (const auto &e : fs::directory_iterator(dir))
                if (e.is_regular_file()) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const auto &f : files) out.push_back({target, f});
    }
    return out;
}

Check check_of(const std::string &target) {
    if (target == "node")
        return [](const std::uint8_t *d, std::size_t n) { return tz2fuzz::run_node_steps(d, n); };
    if (target == "scenario") return tz2fuzz::check_scenario_text;
    return tz2fuzz::check_vcd_text;
}

class Corpus : public ::testing::TestWithParam<CorpusFile> {};

TEST_P(Corpus, InputKeepsEveryInvariant) {
    std::ifstream f(GetParam().path, std::ios::binary);
    ASSERT_TRUE(f) << GetParam().path;
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string bytes = ss.str();
    EXPECT_EQ(check_of(GetParam().target)(reinterpret_cast<const std::uint8_t *>(bytes.data()),
                                          bytes.size()),
              "");
}

std::string corpus_name(const ::testing::TestParamInfo<CorpusFile> &info) {
    std::string name = info.param.target + "_" + info.param.path.filename().string();
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Fuzz, Corpus, ::testing::ValuesIn(corpus()), corpus_name);

// Random steps, a few hundred bytes per seed: the same invariants as the
// node target, where no libFuzzer runs (the ARM build among them).
class SeededNodeSteps : public ::testing::TestWithParam<int> {};

TEST_P(SeededNodeSteps, KeepEveryInvariant) {
    std::mt19937_64 rng(static_cast<std::uint64_t>(GetParam()));
    std::vector<std::uint8_t> bytes(400);
    for (auto &b : bytes) b = static_cast<std::uint8_t>(rng());
    const std::string broken = tz2fuzz::run_node_steps(bytes.data(), bytes.size());
    if (broken.empty()) return;
    // Kept as a node input: replay it with the fuzz target or add it to the corpus.
    const fs::path kept = fs::path(TZ2_TEST_BINARY_DIR) / ("seeded-node-" + std::to_string(GetParam()));
    std::ofstream(kept, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ADD_FAILURE() << "seed " << GetParam() << ": " << broken << "\n    input kept as " << kept;
}

INSTANTIATE_TEST_SUITE_P(Fuzz, SeededNodeSteps, ::testing::Range(1, 9));

}  // namespace
