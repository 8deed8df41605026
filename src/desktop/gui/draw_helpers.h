#pragma once
// Small layout pieces the panels share: a framed group with an inner margin, and a centred
// icon over a caption.

#include <optional>
#include <string_view>

#include "desktop/base/gui_types.h"

namespace orv::desktop::gui {

struct Ui;

// Everything drawn while it lives sits inside a frame as wide as the region, `margin` points
// from its edges.
class FramedGroup {
 public:
  explicit FramedGroup(float margin);
  // The same with the frame filled behind its content.
  FramedGroup(float margin, std::optional<Rgba> fill);
  ~FramedGroup();
  FramedGroup(const FramedGroup&) = delete;
  FramedGroup& operator=(const FramedGroup&) = delete;

 private:
  float margin_;
  std::optional<Rgba> fill_;
  float start_x_, start_y_, width_;
};

// Puts the next item of `width` points on the same line when it fits before the region's
// edge, else on a new line.
void flow_same_line(float width, float spacing = -1);
// The width `text` takes at the current font.
float text_width(std::string_view text);

// A turning arc of `radius` points in the text colour (work under way).
void draw_spinner(float radius);

void centred_icon_caption(Ui& ui, std::string_view icon, float icon_size, std::string_view caption);

}  // namespace orv::desktop::gui
