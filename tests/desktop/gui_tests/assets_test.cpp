#include "desktop/gui/assets.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "desktop/gui/image.h"
#include "fake_uploader.h"

namespace orv::desktop::gui {
namespace {

namespace fs = std::filesystem;

class AssetTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "orv-assets-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The loaders try "assets/..." in the current directory first: an empty one here.
    previous_cwd_ = fs::current_path();
    fs::create_directories(root_ / "cwd");
    fs::current_path(root_ / "cwd");
  }
  void TearDown() override {
    fs::current_path(previous_cwd_);
    fs::remove_all(root_);
  }

  // Writes `bytes` at `relative` under the tree; gives the full path.
  fs::path put(const fs::path& relative, const std::string& bytes) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string png(int width, int height) {
    RgbaImage image{width, height, std::vector<uint8_t>(size_t(width) * height * 4, 200)};
    return *encode_png(image);
  }
  std::string gif_fixture() const {
    std::ifstream in(std::string(ORV_SOURCE_DIR) + "/tests/desktop/gui_tests/data/three-frames.gif",
                     std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path root_;
  fs::path previous_cwd_;
};

TEST_F(AssetTree, CandidatesFollowThePathAsGivenThenEachRoot) {
  const AssetSearch search{{"/base", "/opt/orv/bin", "/opt/orv"}};
  const std::vector<fs::path> expected = {"assets/qr.png", "/base/assets/qr.png",
                                          "/opt/orv/bin/assets/qr.png", "/opt/orv/assets/qr.png"};
  EXPECT_EQ(asset_candidates("assets/qr.png", search), expected);
  EXPECT_EQ(asset_candidates("/abs/qr.png", search), std::vector<fs::path>{"/abs/qr.png"});
}

TEST_F(AssetTree, FirstExistingCandidateIsReadAndAnUnreadableOneEndsTheSearch) {
  const fs::path asset = "assets/logo.png";
  put(fs::path("exe") / asset, "from beside the program");
  const AssetSearch search{{root_ / "base", root_ / "exe", root_ / "exe-parent"}};
  EXPECT_EQ(read_asset_file(asset, search), "from beside the program");

  put(fs::path("exe-parent") / asset, "from the parent");
  EXPECT_EQ(read_asset_file(asset, search), "from beside the program");

  // A candidate that exists but cannot be read as a file hides the readable copies after it.
  fs::create_directories(root_ / "base" / asset);
  EXPECT_EQ(read_asset_file(asset, search), std::nullopt);

  EXPECT_EQ(read_asset_file("assets/none.png", search), std::nullopt);

  // The path as given (here, in the current directory) comes before every root.
  put(fs::path("cwd") / asset, "from the current directory");
  EXPECT_EQ(read_asset_file(asset, search), "from the current directory");
}

TEST_F(AssetTree, IconCacheKeepsTheVariantsThatLoadAndLookupFallsBack) {
  put("assets/send.png", png(2, 2));
  put("assets/send-white.png", png(3, 3));
  put("assets/qr-white.png", png(4, 4));
  put("assets/cpu.png", "not a png");
  put("assets/flags/de-DE.png", png(6, 4));
  FakeUploader fake;
  const IconCache cache = load_icon_cache(fake.uploader(), AssetSearch{{root_}});

  std::set<std::string> keys;
  for (const auto& [key, texture] : cache) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"send", "send-white", "qr-white", "flag-de-DE"}));
  std::vector<std::string> names;
  for (const auto& upload : fake.uploads) names.push_back(upload.name);
  // Table order, light variant before the white one, flags last.
  EXPECT_EQ(names, (std::vector<std::string>{"ui-icon-send", "ui-icon-send-white",
                                              "ui-icon-qr-white", "ui-icon-flag-de-DE"}));

  struct Case { const char* name; bool dark; const char* texture; };
  const Case cases[] = {
      {"send", true, "ui-icon-send-white"}, {"send", false, "ui-icon-send"},
      {"qr", true, "ui-icon-qr-white"},     {"qr", false, "ui-icon-qr-white"},
      {"cpu", true, nullptr},               {"cpu", false, nullptr},
  };
  for (const auto& c : cases) {
    TextureHandle found = lookup_icon_texture(cache, c.name, c.dark);
    if (c.texture == nullptr) {
      EXPECT_EQ(found, nullptr) << c.name;
    } else {
      ASSERT_NE(found, nullptr) << c.name;
      EXPECT_EQ(found->name(), c.texture) << c.name << " dark=" << c.dark;
    }
  }
  IconCache only_plain;
  only_plain["sync"] = cache.at("send");
  EXPECT_EQ(lookup_icon_texture(only_plain, "sync", true), cache.at("send"));
  EXPECT_EQ(lookup_icon_texture(IconCache{}, "send", true), nullptr);
  EXPECT_EQ(lookup_icon_texture(IconCache{}, "send", false), nullptr);
}

TEST_F(AssetTree, GifAnimationNamesFramesAndSumsTheirDelays) {
  put("assets/mining-prep.gif", gif_fixture());
  put("assets/mining-on.gif", png(2, 2));
  FakeUploader fake;
  const AssetSearch search{{root_}};
  auto animation = load_gif_animation(fake.uploader(), search, "assets/mining-prep.gif",
                                      "mining-prep");
  ASSERT_TRUE(animation.has_value());
  ASSERT_EQ(animation->frames.size(), 3u);
  EXPECT_EQ(animation->frames[0]->name(), "mining-prep-0");
  EXPECT_EQ(animation->frames[1]->name(), "mining-prep-1");
  EXPECT_EQ(animation->frames[2]->name(), "mining-prep-2");
  EXPECT_EQ(animation->frame_delays_ms, (std::vector<uint64_t>{20, 1000, 40}));
  EXPECT_EQ(animation->total_ms, 1060u);
  for (const auto& upload : fake.uploads) EXPECT_EQ(upload.filter, TextureFilter::kLinear);

  EXPECT_FALSE(load_gif_animation(fake.uploader(), search, "assets/mining-on.gif", "x"));
  EXPECT_FALSE(load_gif_animation(fake.uploader(), search, "assets/none.gif", "x"));
  // A frame the toolkit refuses leaves the whole animation absent.
  FakeUploader refusing;
  refusing.fail_after = 1;
  EXPECT_FALSE(load_gif_animation(refusing.uploader(), search, "assets/mining-prep.gif", "x"));
}

TEST_F(AssetTree, WithoutAssetsEveryImageIsAbsent) {
  FakeUploader fake;
  const AssetSearch search{{root_}};
  const DesktopImages images = load_desktop_images(fake.uploader(), search);
  EXPECT_FALSE(images.orv_logo || images.vuk_logo || images.mining_off ||
               images.mining_off_white || images.online || images.offline ||
               images.opening_banner);
  EXPECT_FALSE(images.mining_prep || images.mining_prep_white || images.mining_on ||
               images.mining_on_white);
  EXPECT_TRUE(load_icon_cache(fake.uploader(), search).empty());
  EXPECT_TRUE(fake.uploads.empty());
}

// The committed assets: every icon in both variants, every flag, every picture and animation.
TEST(CommittedAssets, AllLoad) {
  FakeUploader fake;
  const AssetSearch search{{ORV_SOURCE_DIR}};
  const IconCache cache = load_icon_cache(fake.uploader(), search);
  EXPECT_EQ(cache.size(), 2 * kIconCount + kFlagTags.size());
  for (std::string_view name : kIconNames) {
    EXPECT_TRUE(cache.count(std::string(name)) && cache.count(std::string(name) + "-white"))
        << name;
  }
  const DesktopImages images = load_desktop_images(fake.uploader(), search);
  EXPECT_TRUE(images.orv_logo && images.vuk_logo && images.mining_off &&
              images.mining_off_white && images.online && images.offline &&
              images.opening_banner);
  for (const auto* animation : {&images.mining_prep, &images.mining_prep_white,
                                &images.mining_on, &images.mining_on_white}) {
    ASSERT_TRUE(animation->has_value());
    EXPECT_GT((*animation)->frames.size(), 1u);
  }
  for (const char* sound : {"assets/mined.mp3", "assets/network-mined.mp3",
                            "assets/mining-on.mp3"}) {
    auto bytes = read_asset_file(sound, search);
    ASSERT_TRUE(bytes.has_value()) << sound;
    // An MPEG audio frame starts with 11 set sync bits.
    EXPECT_TRUE(bytes->size() > 2 && uint8_t((*bytes)[0]) == 0xff &&
                (uint8_t((*bytes)[1]) & 0xe0) == 0xe0)
        << sound;
  }
}

}  // namespace
}  // namespace orv::desktop::gui
