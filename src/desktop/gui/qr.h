#pragma once
// QR codes of payout addresses and claim codes: the picture is a pure function of the text,
// and the record's one cache slot keeps the last texture so that a code shown over many frames
// is encoded and uploaded once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/gui/image.h"
#include "desktop/gui/texture.h"

namespace orv::desktop {
struct DesktopApp;
}

namespace orv::desktop::gui {

// 64-bit FNV-1a of the bytes.
uint64_t fnv1a_64(std::string_view bytes);

// "qr-address-" and the decimal FNV-1a hash of `trimmed_text`.
std::string qr_texture_name(std::string_view trimmed_text);

// The QR code of `text` (its UTF-8 bytes) at error-correction level M in the smallest version
// that holds it: 5 by 5 pixels per module, a white quiet zone of 4 modules, black modules on
// white, opaque. Nothing for an empty text or one that no version holds.
std::optional<RgbaImage> qr_code_image(std::string_view text);

// The texture of `text` trimmed of white space: the record's cached one (`qr_texture`) when the
// trimmed text is `qr_payload_text`, else a fresh code uploaded with nearest-neighbour sampling,
// which replaces the cache. Null for a blank text or one too long for a QR code; the cache is
// kept then.
TextureHandle render_qr_texture(DesktopApp& app, const TextureUploader& upload,
                                std::string_view text);

}  // namespace orv::desktop::gui
