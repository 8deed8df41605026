#include "desktop/gui/qr.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop/app/desktop_app.h"
#include "fake_uploader.h"

namespace orv::desktop::gui {
namespace {

// The colour of pixel (x, y) as 0 black, 1 white, -1 anything else.
int shade(const RgbaImage& image, int x, int y) {
  const uint8_t* p = &image.pixels[(size_t(y) * image.width + x) * 4];
  if (p[3] != 255) return -1;
  if (p[0] == 0 && p[1] == 0 && p[2] == 0) return 0;
  if (p[0] == 255 && p[1] == 255 && p[2] == 255) return 1;
  return -1;
}

TEST(QrTexture, NameIsTheFnv1aHashOfTheText) {
  EXPECT_EQ(fnv1a_64(""), 14695981039346656037ull);
  EXPECT_EQ(fnv1a_64("abc"), 16654208175385433931ull);
  EXPECT_EQ(qr_texture_name("abc"), "qr-address-16654208175385433931");
}

TEST(QrImage, VersionOneForAbcWithQuietZoneAndFinder) {
  auto image = qr_code_image("abc");
  ASSERT_TRUE(image.has_value());
  ASSERT_EQ(image->width, 145);  // (21 + 8) * 5
  ASSERT_EQ(image->height, 145);
  for (int y = 0; y < 145; ++y) {
    for (int x = 0; x < 145; ++x) {
      ASSERT_NE(shade(*image, x, y), -1) << x << "," << y;
      if (x < 20 || y < 20 || x >= 125 || y >= 125) {
        ASSERT_EQ(shade(*image, x, y), 1) << "quiet zone " << x << "," << y;
      }
    }
  }
  // The top-left finder: a dark ring of one module, a light ring, a dark 3 by 3 centre, each
  // module a 5 by 5 square.
  EXPECT_EQ(shade(*image, 20, 20), 0);
  EXPECT_EQ(shade(*image, 24, 24), 0);
  EXPECT_EQ(shade(*image, 25, 25), 1);
  EXPECT_EQ(shade(*image, 30, 30), 0);
  EXPECT_EQ(shade(*image, 54, 20), 0);   // module 6 of row 0
  EXPECT_EQ(shade(*image, 55, 20), 1);   // the separator after the finder
}

TEST(QrImage, SmallestVersionUpToFortyThenNothing) {
  // Version 40 at level M holds 2,331 bytes in byte mode.
  auto largest = qr_code_image(std::string(2331, 'a'));
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->width, 925);  // (177 + 8) * 5
  EXPECT_FALSE(qr_code_image(std::string(2332, 'a')).has_value());
  EXPECT_FALSE(qr_code_image(std::string(3000, 'a')).has_value());
  EXPECT_FALSE(qr_code_image("").has_value());
  // Digits pack tighter than letters: 41 digits still fit version 2 at level M, 41 letters
  // need version 3.
  EXPECT_EQ(qr_code_image(std::string(41, '7'))->width, (25 + 8) * 5);
  EXPECT_EQ(qr_code_image(std::string(41, 'a'))->width, (29 + 8) * 5);
}

TEST(QrTexture, TheRecordsCacheSlotEncodesOnlyWhenTheTrimmedTextChanges) {
  FakeUploader fake;
  DesktopApp app;
  EXPECT_EQ(render_qr_texture(app, fake.uploader(), " \t\n"), nullptr);
  EXPECT_TRUE(fake.uploads.empty());

  TextureHandle abc = render_qr_texture(app, fake.uploader(), "abc");
  ASSERT_NE(abc, nullptr);
  ASSERT_EQ(fake.uploads.size(), 1u);
  EXPECT_EQ(fake.uploads[0].name, "qr-address-16654208175385433931");
  EXPECT_EQ(fake.uploads[0].width, 145);
  EXPECT_EQ(fake.uploads[0].filter, TextureFilter::kNearest);
  EXPECT_EQ(app.qr_payload_text, "abc");

  // Surrounding blanks are trimmed: the cached texture, nothing uploaded.
  EXPECT_EQ(render_qr_texture(app, fake.uploader(), "  abc \n"), abc);
  EXPECT_EQ(fake.uploads.size(), 1u);

  // Too long for any version: nothing, and the cached code stays.
  EXPECT_EQ(render_qr_texture(app, fake.uploader(), std::string(3000, 'z')), nullptr);
  EXPECT_EQ(fake.uploads.size(), 1u);
  EXPECT_EQ(app.qr_payload_text, "abc");
  EXPECT_EQ(app.qr_texture, abc);

  // Two texts in turn: each turn encodes again.
  for (int round = 0; round < 2; ++round) {
    EXPECT_NE(render_qr_texture(app, fake.uploader(), "orv1 other"), nullptr);
    EXPECT_NE(render_qr_texture(app, fake.uploader(), "abc"), nullptr);
  }
  EXPECT_EQ(fake.uploads.size(), 5u);
  EXPECT_EQ(fake.uploads[1].name, qr_texture_name("orv1 other"));

  // A cleared cache (the payout address was edited) makes a fresh code for the same text.
  app.qr_payload_text.clear();
  app.qr_texture = nullptr;
  EXPECT_NE(render_qr_texture(app, fake.uploader(), "abc"), nullptr);
  EXPECT_EQ(fake.uploads.size(), 6u);
}

}  // namespace
}  // namespace orv::desktop::gui
