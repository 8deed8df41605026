/*
 * Checks GIF delays, GIF decoding and the PNG round trip. `fixture` reads a test file from the
 * source tree, the GIF test compares its decoded frames with known colours and delays, and the PNG
 * test feeds the encoder's output back to the decoder before trying inputs that must be refused.
 */
#include "desktop/gui/image.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/file_ops.h"

namespace orv::desktop::gui {
namespace {

// A failed read marks the test failed and gives an empty string, so a missing result is not
// dereferenced.
std::string fixture(const char* name) {
  auto bytes = platform::file_ops().read_file(
      std::string(ORV_SOURCE_DIR) + "/tests/desktop/gui_tests/data/" + name, 1 << 20);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : std::string();
}

// The quotient is held within 20 to 1000 ms, and a zero denominator gives 100. A half rounds up:
// 101/2 is 50.5 and gives 51. UINT64_MAX must reach the upper bound, so rounding must not wrap
// around.
TEST(GifFrameDelay, ClampedRoundedAndDefaulted) {
  struct Case { uint64_t numerator, denominator, ms; };
  const Case cases[] = {
      {0, 1, 20},        {5000, 1, 1000}, {7, 0, 100},   {0, 0, 100},    {19, 1, 20},
      {20, 1, 20},       {21, 1, 21},     {101, 2, 51},  {100, 2, 50},   {1000, 1, 1000},
      {1001, 1, 1000},   {1, 3, 20},      {3001, 3, 1000}, {UINT64_MAX, 1, 1000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gif_frame_delay_ms(c.numerator, c.denominator), c.ms)
        << c.numerator << "/" << c.denominator;
  }
}

TEST(DecodeGif, FramesInFileOrderWithClampedDelays) {
  auto frames = decode_gif(fixture("three-frames.gif"));
  ASSERT_TRUE(frames.has_value());
  ASSERT_EQ(frames->size(), 3u);
  const uint64_t delays[] = {20, 1000, 40};  // stored as 0 ms, 5 s and 40 ms
  const uint8_t colours[3][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  for (size_t i = 0; i < 3; ++i) {
    const RgbaImage& image = (*frames)[i].image;
    EXPECT_EQ(image.width, 4);
    EXPECT_EQ(image.height, 4);
    // 4 * 4 pixels of 4 bytes. The assertion stops the test before the indexing below could run
    // past a shorter buffer.
    ASSERT_EQ(image.pixels.size(), 64u);
    EXPECT_EQ(image.pixels[0], colours[i][0]) << i;
    EXPECT_EQ(image.pixels[1], colours[i][1]) << i;
    EXPECT_EQ(image.pixels[2], colours[i][2]) << i;
    EXPECT_EQ(image.pixels[3], 255) << i;
    EXPECT_EQ((*frames)[i].delay_ms, delays[i]) << i;
  }
}

TEST(DecodeImage, PngRoundTripAndRefusals) {
  RgbaImage image{3, 2, {}};
  for (int i = 0; i < 6; ++i) {
    image.pixels.insert(image.pixels.end(),
                        {uint8_t(i * 40), uint8_t(255 - i), uint8_t(i), uint8_t(100 + i)});
  }
  auto png = encode_png(image);
  ASSERT_TRUE(png.has_value());
  auto decoded = decode_image(*png);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, image);  // alpha stays unmultiplied

  // A PNG is not an animation, and bytes that are no image decode to nothing.
  EXPECT_FALSE(decode_gif(*png).has_value());
  EXPECT_FALSE(decode_image("").has_value());
  EXPECT_FALSE(decode_image("GIF89a not really").has_value());
  EXPECT_FALSE(decode_gif("GIF89a\x01").has_value());
  EXPECT_FALSE(decode_image(png->substr(0, png->size() / 2)).has_value());
  // A 2 by 2 image needs 16 bytes, so 15 is one short.
  EXPECT_FALSE(encode_png(RgbaImage{2, 2, std::vector<uint8_t>(15)}).has_value());
  EXPECT_FALSE(encode_png(RgbaImage{}).has_value());
}

}  // namespace
}  // namespace orv::desktop::gui
