#include "context/context_archive.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "context/export_command.hpp"
#include "support/run_process.hpp"
#include "support/temp_home.hpp"

namespace zembric::context {
namespace {

// Reads the archive with Python's zipfile and reports what a consumer sees.
constexpr const char* kInspect = R"PY(
import hashlib, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    infos = z.infolist()
    bundle = z.read("bundle.json")
    print(json.dumps({
        "names": [i.filename for i in infos],
        "dates": [list(i.date_time) for i in infos],
        "modes": [i.external_attr >> 16 for i in infos],
        "systems": [i.create_system for i in infos],
        "methods": [i.compress_type for i in infos],
        "comment": z.comment.decode(),
        "manifest": json.loads(z.read("manifest.json")),
        "manifest_text": z.read("manifest.json").decode(),
        "bundle_text": bundle.decode(),
        "bundle_sha256": hashlib.sha256(bundle).hexdigest(),
        "bundle_size": len(bundle),
    }))
)PY";

nlohmann::json inspect(const std::filesystem::path& archive) {
  const auto result = test::run_process({"/usr/bin/python3", "-c", kInspect, archive.string()});
  EXPECT_EQ(result.status, 0) << result.err;
  return nlohmann::json::parse(result.out);
}

protocol::ContextBundle sample_bundle() {
  protocol::ContextBundle bundle;
  bundle.bundle_version = "1.0";
  bundle.created_at = util::parse_rfc3339("2026-12-14T10:00:00.5Z");
  bundle.client = {"ctx-export", "0.4.15", std::nullopt};
  bundle.system_instructions.claude_md = "# Project\nbe kind\n";
  bundle.mcp_catalog = {{"github", "stdio", {}, true}};
  bundle.workdir = {"/home/me/app", "app"};
  return bundle;
}

class ContextArchiveTest : public test::TempHomeTest {};

TEST_F(ContextArchiveTest, PythonReadsTheEntriesAsWritten) {
  const auto out = home() / "deep" / "er" / "app-context.ctx.zip";
  const auto now = util::parse_rfc3339("2026-12-14T12:34:56.789Z");
  const auto manifest = write_context_archive(sample_bundle(), out, "0.4.15", now);
  const auto seen = inspect(out);

  EXPECT_EQ(seen["names"], nlohmann::json::parse(R"(["manifest.json","bundle.json"])"));
  EXPECT_EQ(seen["dates"], nlohmann::json::parse("[[1980,1,1,0,0,0],[1980,1,1,0,0,0]]"));
  EXPECT_EQ(seen["modes"], nlohmann::json::parse("[33188,33188]"));  // 0o100644
  EXPECT_EQ(seen["systems"], nlohmann::json::parse("[3,3]"));        // Unix
  EXPECT_EQ(seen["methods"], nlohmann::json::parse("[8,8]"));        // deflate
  EXPECT_EQ(seen["comment"], "");

  EXPECT_EQ(seen["bundle_text"], protocol::write_context_bundle_indented(sample_bundle()));
  EXPECT_EQ(seen["bundle_sha256"], manifest.bundle_sha256);
  EXPECT_EQ(seen["bundle_size"], manifest.size_bytes);
  EXPECT_NE(manifest.bundle_sha256, protocol::context_bundle_sha256(sample_bundle()));
  EXPECT_EQ(seen["manifest_text"],
            "{\n  \"format_version\": \"1.0\",\n"
            "  \"created_at\": \"2026-12-14T12:34:56.789Z\",\n"
            "  \"source\": \"zembric-daemon v0.4.15\",\n"
            "  \"bundle_sha256\": \"" +
                manifest.bundle_sha256 +
                "\",\n"
                "  \"size_bytes\": " +
                std::to_string(manifest.size_bytes) + "\n}");
}

TEST_F(ContextArchiveTest, OverwritesAnExistingArchive) {
  const auto out = home() / "app-context.ctx.zip";
  std::ofstream(out) << "old content";
  write_context_archive(sample_bundle(), out, "0.4.15");
  EXPECT_EQ(inspect(out)["names"].size(), 2u);
}

TEST_F(ContextArchiveTest, AFailedInstallLeavesNothingBehind) {
  // A folder in the way makes the final step fail after the archive was built.
  const auto out = home() / "app-context.ctx.zip";
  std::filesystem::create_directories(out / "inside");
  EXPECT_THROW(write_context_archive(sample_bundle(), out, "0.4.15"), util::Error);
  EXPECT_TRUE(std::filesystem::is_directory(out / "inside"));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(home())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names, testing::Not(testing::Contains(testing::HasSubstr("ctx.zip."))));
}

TEST_F(ContextArchiveTest, AParentThatIsAFileFailsWithTheStepNamed) {
  std::ofstream(home() / "plain") << "x";
  const auto out = home() / "plain" / "a.zip";
  try {
    write_context_archive(sample_bundle(), out, "0.4.15");
    ADD_FAILURE() << "no error";
  } catch (const util::Error& error) {
    const auto chain = util::error_chain(error);
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain[0], "writing archive " + out.string());
    EXPECT_EQ(chain[1], "creating parent dir " + (home() / "plain").string());
  }
}

TEST_F(ContextArchiveTest, ExportTargetNamesAndPlaces) {
  const auto here = home() / "here";
  std::filesystem::create_directories(here);
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(here);
  struct Case {
    std::optional<std::filesystem::path> out;
    std::optional<std::filesystem::path> cwd;
    std::filesystem::path project;
    std::filesystem::path archive;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::filesystem::current_path(),
       std::filesystem::current_path() / "here-context.ctx.zip"},
      {std::nullopt, "/srv/app", "/srv/app",
       std::filesystem::current_path() / "app-context.ctx.zip"},
      {std::nullopt, "/srv/app/", "/srv/app/",
       std::filesystem::current_path() / "app-context.ctx.zip"},
      {std::nullopt, "/", "/", std::filesystem::current_path() / "project-context.ctx.zip"},
      {std::nullopt, "/srv/\xFF", "/srv/\xFF",
       std::filesystem::current_path() / "project-context.ctx.zip"},
      {"rel/x.zip", "/srv/app", "/srv/app", "rel/x.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    const auto target = resolve_export_target(c.out, c.cwd);
    EXPECT_EQ(target.project, c.project);
    EXPECT_EQ(target.out, c.archive);
  }
  std::filesystem::current_path(previous);
}

TEST(ExportSummary, Lines) {
  CtxZipManifest manifest{"1.0", {}, "zembric-daemon v0.4.15", "ab12", 42};
  EXPECT_EQ(export_summary("out.zip", manifest),
            "wrote out.zip (42 bytes of bundle.json)\n"
            "  sha256:  ab12\n"
            "  format:  1.0\n"
            "  source:  zembric-daemon v0.4.15\n"
            "\n"
            "Upload this archive via the chat compose area in the\n"
            "web UI. It will be sealed in-browser under the\n"
            "per-delegation session key before transit.\n");
}

}  // namespace
}  // namespace zembric::context

namespace zembric::context {
namespace {

TEST_F(ContextArchiveTest, ExportBuildsWithoutProbingAndWrapsErrors) {
  std::vector<ProjectBundleRequest> requests;
  ProjectBundleSource source =
      [&](ProjectBundleRequest request) -> async::Task<protocol::ContextBundle> {
    requests.push_back(request);
    co_return sample_bundle();
  };
  const auto out = home() / "x" / "a.ctx.zip";
  async::Runtime runtime;
  runtime.block_on([&]() -> async::Task<void> {
    const auto manifest =
        co_await export_context_bundle_zip(ExportArgs{home(), "4d3f", "0.4.15", out}, source);
    EXPECT_EQ(manifest.source, "zembric-daemon v0.4.15");
  });
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].probe_tools);
  EXPECT_EQ(requests[0].client,
            (protocol::ClientInfo{"ctx-export", "0.4.15", std::string("4d3f")}));
  EXPECT_EQ(requests[0].session_id, "4d3f");
  EXPECT_EQ(inspect(out)["names"].size(), 2u);

  std::ofstream(home() / "file") << "x";
  try {
    runtime.block_on([&]() -> async::Task<void> {
      co_await run_context_export(home() / "file" / "a.zip", home(), std::nullopt, source);
    });
    ADD_FAILURE() << "no error";
  } catch (const util::Error& error) {
    const auto chain = util::error_chain(error);
    ASSERT_GE(chain.size(), 3u);
    EXPECT_EQ(chain[0], "exporting context bundle");
    EXPECT_EQ(chain[1], "writing archive " + (home() / "file" / "a.zip").string());
  }
}

}  // namespace
}  // namespace zembric::context
