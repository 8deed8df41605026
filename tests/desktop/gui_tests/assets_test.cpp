/*
 * Checks that icons, animations and sounds are found on disk, and that decoded pictures reach a
 * texture uploader under the expected names. The fixture tests work in a temporary profile, and a
 * fake uploader records each upload, so no real toolkit is needed. Pictures that are absent or do
 * not decode leave their entry empty and do not stop the rest from loading. The last test points
 * the read roots at the source tree instead, which ties the icon and flag tables to the committed
 * files.
 */
#include "desktop/gui/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "../desktop_fixture.h"
#include "desktop/base/app_paths.h"
#include "desktop/app/desktop_app.h"
#include "desktop/gui/image.h"
#include "fake_uploader.h"

namespace orv::desktop::gui {
namespace {

namespace fs = std::filesystem;

// A profile whose installed share directory is where the assets are put.
class AssetTree : public ::testing::Test {
 protected:
  // Writes `bytes` at `relative` under the share directory.
  void put(const fs::path& relative, const std::string& bytes) {
    testing::TempProfile::write(profile_.dirs().read_roots[0] / relative, bytes);
  }
  // A uniform picture with four bytes per pixel. Callers vary the size, so that a texture's width
  // can tell which file it came from.
  static std::string png(int width, int height) {
    RgbaImage image{width, height, std::vector<uint8_t>(size_t(width) * height * 4, 200)};
    return *encode_png(image);
  }
  static std::string gif_fixture() {
    // Binary mode keeps the GIF bytes unaltered on platforms that translate line endings.
    std::ifstream in(std::string(ORV_SOURCE_DIR) + "/tests/desktop/gui_tests/data/three-frames.gif",
                     std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The loaders are given no directory and find their files through this profile, so it has to
  // live as long as the test.
  testing::TempProfile profile_;
};

TEST_F(AssetTree, IconCacheKeepsTheVariantsThatLoadInTableOrder) {
  put("assets/send.png", png(2, 2));
  put("assets/send-white.png", png(3, 3));
  // Written without a plain qr.png, to show that the white variant loads without its light
  // partner.
  put("assets/qr-white.png", png(4, 4));
  // Present but undecodable, so it must yield neither a cache key nor an upload.
  put("assets/cpu.png", "not a png");
  put("assets/flags/de-DE.png", png(6, 4));
  FakeUploader fake;
  const IconCache cache = load_icon_cache(fake.uploader());

  // Collected into a set so that this check does not depend on the cache's own order; the upload
  // order is checked separately below.
  std::set<std::string> keys;
  for (const auto& [key, texture] : cache) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"send", "send-white", "qr-white", "flag-de-DE"}));
  std::vector<std::string> names;
  for (const auto& upload : fake.uploads) names.push_back(upload.name);
  // Table order, light variant before the white one, flags last.
  EXPECT_EQ(names, (std::vector<std::string>{"ui-icon-send", "ui-icon-send-white",
                                              "ui-icon-qr-white", "ui-icon-flag-de-DE"}));
  EXPECT_EQ(cache.at("qr-white")->width, 4u);
}

TEST_F(AssetTree, GifAnimationNamesFramesAndSumsTheirDelays) {
  put("assets/mining-prep.gif", gif_fixture());
  // PNG data under a .gif name: the file exists, so the load has to fail on its content, unlike
  // none.gif, which fails because it is missing.
  put("assets/mining-on.gif", png(2, 2));
  FakeUploader fake;
  auto animation = load_gif_animation(fake.uploader(), "assets/mining-prep.gif", "mining-prep");
  ASSERT_TRUE(animation.has_value());
  ASSERT_EQ(animation->frames.size(), 3u);
  EXPECT_EQ(animation->frames[0]->name, "mining-prep-0");
  EXPECT_EQ(animation->frames[1]->name, "mining-prep-1");
  EXPECT_EQ(animation->frames[2]->name, "mining-prep-2");
  // Delays are per frame in milliseconds, and the total is their sum: 20 + 1000 + 40 = 1060.
  EXPECT_EQ(animation->frame_delays_ms, (std::vector<uint64_t>{20, 1000, 40}));
  EXPECT_EQ(animation->total_ms, 1060u);
  for (const auto& upload : fake.uploads) EXPECT_EQ(upload.filter, TextureFilter::kLinear);

  EXPECT_FALSE(load_gif_animation(fake.uploader(), "assets/mining-on.gif", "x"));
  EXPECT_FALSE(load_gif_animation(fake.uploader(), "assets/none.gif", "x"));
  // A frame the toolkit refuses leaves the whole animation absent.
  FakeUploader refusing;
  refusing.fail_after = 1;
  EXPECT_FALSE(load_gif_animation(refusing.uploader(), "assets/mining-prep.gif", "x"));
}

TEST_F(AssetTree, WithoutAssetsTheRecordHasNoPicture) {
  FakeUploader fake;
  DesktopApp app;
  // No files were put in the profile. The record must come back with empty fields, and the empty
  // upload list below shows that no placeholder is sent in their stead.
  load_record_images(fake.uploader(), app);
  EXPECT_FALSE(app.orv_logo_texture || app.vuk_logo_texture || app.mining_off_texture ||
               app.mining_off_white_texture || app.online_texture || app.offline_texture ||
               app.opening_banner_texture);
  EXPECT_FALSE(app.mining_prep_animation || app.mining_prep_white_animation ||
               app.mining_on_animation || app.mining_on_white_animation);
  EXPECT_TRUE(app.icon_textures.empty());
  EXPECT_TRUE(fake.uploads.empty());
}

// The committed assets, found through the source tree: every icon in both variants, every
// flag, every picture and animation of the record, and the sounds.
TEST(CommittedAssets, AllLoadIntoTheRecord) {
  testing::TempProfile profile;
  AppDirs dirs = profile.dirs();
  // Only the read roots change; the other directories stay those of the temporary profile.
  dirs.read_roots = {ORV_SOURCE_DIR};
  // Must stay in scope until the end of the test, because the sounds at the bottom are read
  // through the same roots.
  ScopedAppDirs source_tree(dirs);
  FakeUploader fake;
  DesktopApp app;
  load_record_images(fake.uploader(), app);
  // Two variants per icon plus one entry per flag. The exact size also rules out extra entries,
  // and the loop below names an icon that is missing.
  EXPECT_EQ(app.icon_textures.size(), 2 * kIconCount + kFlagTags.size());
  for (std::string_view name : kIconNames) {
    EXPECT_TRUE(app.icon_textures.count(std::string(name)) &&
                app.icon_textures.count(std::string(name) + "-white"))
        << name;
  }
  EXPECT_TRUE(app.orv_logo_texture && app.vuk_logo_texture && app.mining_off_texture &&
              app.mining_off_white_texture && app.online_texture && app.offline_texture &&
              app.opening_banner_texture);
  EXPECT_EQ(app.orv_logo_texture->name, "orvex-coin-logo");
  // These are pointers to optionals, so *animation is the optional itself. The ASSERT stops the
  // test before an empty one is dereferenced for its frames.
  for (const auto* animation : {&app.mining_prep_animation, &app.mining_prep_white_animation,
                                &app.mining_on_animation, &app.mining_on_white_animation}) {
    ASSERT_TRUE(animation->has_value());
    EXPECT_GT((*animation)->frames.size(), 1u);
  }
  // The check needs the audio frame at byte 0: 0xff gives eight bits and the mask 0xe0 three more.
  // A file that opens with an ID3 tag starts with the letter I, 0x49, and would fail.
  for (const char* sound : {"assets/mined.mp3", "assets/network-mined.mp3",
                            "assets/mining-on.mp3"}) {
    auto bytes = read_asset_file(sound);
    ASSERT_TRUE(bytes.has_value()) << sound;
    // An MPEG audio frame starts with 11 set sync bits.
    EXPECT_TRUE(bytes->size() > 2 && uint8_t((*bytes)[0]) == 0xff &&
                (uint8_t((*bytes)[1]) & 0xe0) == 0xe0)
        << sound;
  }
}

}  // namespace
}  // namespace orv::desktop::gui
