#!/usr/bin/python3
"""Draws the desktop program's own images, icons, animations and sounds into assets/.

Run once by hand when the art changes, and commit what it writes; the build never runs it.
Needs Debian's python3-pil, fonts-dejavu-core and lame (the sounds are drawn as tones with the
wave module, then encoded to MP3, the format the program opens them as).

    /usr/bin/python3 assets/tools/make_assets.py
"""

import math
import os
import shutil
import subprocess
import sys
import tempfile
import wave
import struct

from PIL import Image, ImageDraw, ImageFont

ASSETS = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
FONT_BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"

# The icon cache's names, in the order the program fills it.
ICON_NAMES = [
    "mining-controls", "start-mining", "stop-mining", "cpu", "gpu", "wallet-address", "send",
    "success", "failed", "orv", "vuk", "register-orv", "danger-zone",
    "delete-local-private-keys", "benchmark", "settings", "dark", "light", "sync",
    "live-chain-data", "network", "height", "best-block", "mempool-tx", "spendable",
    "immature", "total-wallet", "wallet-keys", "coinbase-maturity", "block-target",
    "next-reward", "halving-interval", "pow-bits", "p2p-peers", "ons", "data-dir",
    "miner-telemetry", "hashrate", "total-hashes", "cpu-workers", "duty", "target-block",
    "peers-block-stream", "web-map", "list", "peers-other-miners", "recent-global-blocks",
    "your-pending-mined-block", "your-confirmed-mined-block", "updates-available", "check-now",
    "install-and-restart", "online", "offline", "verified", "qr", "qr-scan", "i",
    "address-balances", "crypto", "stablecoins", "import-private-key", "buy", "sell", "offer",
    "melt", "infuse", "convert", "vuk-token", "usd", "eur", "gold", "usdv", "usdt", "usdc",
    "eurv", "eurc", "eurs", "xauv", "paxg", "xaut", "eth", "enj", "subscan-logo",
    "nft-io-logo", "auction", "list-asset", "pools", "create-pool", "join-pool",
    "pool-capacity", "pool-commission", "to-right", "to-left", "full-to-right", "full-to-left",
    "orv-explorer",
]
assert len(ICON_NAMES) == 97 and len(set(ICON_NAMES)) == 97

ORANGE = (255, 148, 20, 255)
PURPLE = (140, 90, 220, 255)
GREEN = (66, 200, 120, 255)
RED = (235, 80, 80, 255)
BLUE = (70, 150, 240, 255)
GOLD = (220, 180, 60, 255)

# Icons whose meaning is a colour keep it in both variants.
ACCENTS = {
    "success": GREEN, "verified": GREEN, "online": GREEN, "start-mining": GREEN, "buy": GREEN,
    "failed": RED, "danger-zone": RED, "delete-local-private-keys": RED, "stop-mining": RED,
    "offline": RED, "sell": RED,
    "orv": ORANGE, "register-orv": ORANGE, "orv-explorer": ORANGE, "updates-available": ORANGE,
    "vuk": PURPLE, "vuk-token": PURPLE, "infuse": PURPLE, "melt": PURPLE,
    "gold": GOLD, "xauv": GOLD, "paxg": GOLD, "xaut": GOLD,
    "eth": BLUE, "usdc": BLUE, "usdt": GREEN, "eurc": BLUE, "enj": PURPLE,
}

# Short marks for icons whose name is a ticker or a plain word.
MARKS = {
    "i": "i", "cpu": "C", "gpu": "G", "orv": "O", "vuk": "V", "ons": "N", "eth": "E",
    "enj": "Ej", "usd": "$", "eur": "€", "gold": "Au", "usdv": "$V", "usdt": "$T",
    "usdc": "$C", "eurv": "€V", "eurc": "€C", "eurs": "€S", "xauv": "AuV", "paxg": "PX",
    "xaut": "AuT", "qr": "QR", "qr-scan": "QR", "dark": "D", "light": "L", "duty": "%",
    "hashrate": "H/s", "pow-bits": "PoW", "list": "≡", "buy": "B", "sell": "S", "melt": "M",
    "infuse": "In", "convert": "⇄", "offer": "Of", "auction": "Au", "height": "#",
    "best-block": "#", "to-right": "›", "to-left": "‹", "full-to-right": "»",
    "full-to-left": "«", "success": "✓", "failed": "✗", "sync": "↻", "check-now": "↻",
    "send": "↑", "settings": "⚙", "network": "N", "p2p-peers": "P", "pools": "Po",
}


def mark_for(name):
    if name in MARKS:
        return MARKS[name]
    words = [w for w in name.split("-") if w]
    return "".join(w[0] for w in words[:2]).upper()


def shape_for(name):
    if name.startswith(("pool", "create-pool", "join-pool")):
        return "hexagon"
    if name in ("danger-zone", "delete-local-private-keys", "failed"):
        return "diamond"
    if any(part in name for part in ("block", "height", "target", "mempool", "data-dir")):
        return "square"
    return "circle"


def fit_font(draw, text, box):
    size = box
    while size > 6:
        font = ImageFont.truetype(FONT_BOLD, size)
        left, top, right, bottom = draw.textbbox((0, 0), text, font=font)
        if right - left <= box and bottom - top <= box:
            return font
        size -= 1
    return ImageFont.truetype(FONT_BOLD, 6)


def draw_centered_text(draw, centre, text, font, fill):
    left, top, right, bottom = draw.textbbox((0, 0), text, font=font)
    x = centre[0] - (left + right) / 2
    y = centre[1] - (top + bottom) / 2
    draw.text((x, y), text, font=font, fill=fill)


def draw_icon(name, ink):
    # Drawn at four times the size and scaled down, for smooth edges at 32 pixels.
    big = 128
    image = Image.new("RGBA", (big, big), (0, 0, 0, 0))
    draw = ImageDraw.Draw(image)
    accent = ACCENTS.get(name, ink)
    width = 10
    pad = 8
    shape = shape_for(name)
    if shape == "circle":
        draw.ellipse((pad, pad, big - pad, big - pad), outline=accent, width=width)
    elif shape == "square":
        draw.rounded_rectangle((pad, pad, big - pad, big - pad), radius=18, outline=accent,
                               width=width)
    elif shape == "diamond":
        c = big / 2
        draw.polygon([(c, pad), (big - pad, c), (c, big - pad), (pad, c)], outline=accent,
                     width=width)
    else:
        c = big / 2
        r = big / 2 - pad
        points = [(c + r * math.cos(math.pi / 3 * k + math.pi / 6),
                   c + r * math.sin(math.pi / 3 * k + math.pi / 6)) for k in range(6)]
        draw.polygon(points, outline=accent, width=width)
    text = mark_for(name)
    font = fit_font(draw, text, 62 if len(text) > 1 else 70)
    draw_centered_text(draw, (big / 2, big / 2), text, font, ink)
    return image.resize((32, 32), Image.LANCZOS)


def save_png(image, *parts):
    path = os.path.join(ASSETS, *parts)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    # Palette images keep the files small; the program converts every image to RGBA.
    image.convert("RGBA").quantize(colors=64, method=Image.FASTOCTREE).save(path, optimize=True)


def coin_logo(size, colour, letter):
    big = size * 4
    image = Image.new("RGBA", (big, big), (0, 0, 0, 0))
    draw = ImageDraw.Draw(image)
    draw.ellipse((4, 4, big - 4, big - 4), fill=colour)
    inner = big * 0.12
    draw.ellipse((inner, inner, big - inner, big - inner), outline=(255, 255, 255, 230),
                 width=max(4, big // 40))
    font = ImageFont.truetype(FONT_BOLD, int(big * 0.5))
    draw_centered_text(draw, (big / 2, big / 2), letter, font, (255, 255, 255, 255))
    return image.resize((size, size), Image.LANCZOS)


def pickaxe(size, ink, angle=0.0, glow=None):
    big = size * 4
    image = Image.new("RGBA", (big, big), (0, 0, 0, 0))
    draw = ImageDraw.Draw(image)
    if glow is not None:
        draw.ellipse((big * 0.1, big * 0.1, big * 0.9, big * 0.9), fill=glow)
    c = big / 2
    # Handle from bottom left to the head, turned by `angle`.
    def turn(x, y):
        dx, dy = x - c, y - c
        return (c + dx * math.cos(angle) - dy * math.sin(angle),
                c + dx * math.sin(angle) + dy * math.cos(angle))
    draw.line([turn(big * 0.22, big * 0.80), turn(big * 0.62, big * 0.38)], fill=ink,
              width=big // 12)
    head = [turn(big * 0.30, big * 0.30), turn(big * 0.55, big * 0.22),
            turn(big * 0.78, big * 0.45), turn(big * 0.70, big * 0.70)]
    draw.line(head, fill=ink, width=big // 10, joint="curve")
    return image.resize((size, size), Image.LANCZOS)


def spinner_frame(size, ink, step, steps):
    big = size * 4
    image = Image.new("RGBA", (big, big), (0, 0, 0, 0))
    draw = ImageDraw.Draw(image)
    start = 360.0 * step / steps
    draw.arc((big * 0.12, big * 0.12, big * 0.88, big * 0.88), start, start + 270, fill=ink,
             width=big // 10)
    return image.resize((size, size), Image.LANCZOS)


def save_gif(frames, delays_ms, *parts):
    path = os.path.join(ASSETS, *parts)
    # A transparent index keeps the animation's corners clear on either theme.
    converted = []
    for frame in frames:
        alpha = frame.getchannel("A")
        paletted = frame.convert("RGB").convert("P", palette=Image.ADAPTIVE, colors=63)
        mask = Image.eval(alpha, lambda a: 255 if a < 96 else 0)
        paletted.paste(63, mask)
        converted.append(paletted)
    converted[0].save(path, save_all=True, append_images=converted[1:], duration=delays_ms,
                      loop=0, transparency=63, disposal=2, optimize=False)


def flag(tag):
    w, h = 48, 32
    image = Image.new("RGBA", (w, h), (255, 255, 255, 255))
    d = ImageDraw.Draw(image)
    if tag == "en-US":
        for i in range(7):
            d.rectangle((0, i * h / 13 * 2, w, i * h / 13 * 2 + h / 13), fill=(178, 34, 52))
        d.rectangle((0, 0, w * 0.42, h * 7 / 13), fill=(60, 59, 110))
    elif tag == "el-GR":
        for i in range(9):
            if i % 2 == 0:
                d.rectangle((0, i * h / 9, w, (i + 1) * h / 9), fill=(13, 94, 175))
        d.rectangle((0, 0, h * 5 / 9, h * 5 / 9), fill=(13, 94, 175))
        d.rectangle((0, h * 2 / 9, h * 5 / 9, h * 3 / 9), fill=(255, 255, 255))
        d.rectangle((h * 2 / 9, 0, h * 3 / 9, h * 5 / 9), fill=(255, 255, 255))
    elif tag == "fr-FR":
        d.rectangle((0, 0, w / 3, h), fill=(0, 35, 149))
        d.rectangle((2 * w / 3, 0, w, h), fill=(237, 41, 57))
    elif tag == "de-DE":
        d.rectangle((0, 0, w, h / 3), fill=(0, 0, 0))
        d.rectangle((0, h / 3, w, 2 * h / 3), fill=(221, 0, 0))
        d.rectangle((0, 2 * h / 3, w, h), fill=(255, 206, 0))
    elif tag == "es-ES":
        d.rectangle((0, 0, w, h), fill=(170, 21, 27))
        d.rectangle((0, h / 4, w, 3 * h / 4), fill=(241, 191, 0))
    elif tag == "zh-CN":
        d.rectangle((0, 0, w, h), fill=(222, 41, 16))
        star = [(8 + 6 * math.cos(math.pi / 2 + k * 4 * math.pi / 5),
                 10 - 6 * math.sin(math.pi / 2 + k * 4 * math.pi / 5)) for k in range(5)]
        d.polygon(star, fill=(255, 222, 0))
    elif tag == "ja-JP":
        d.ellipse((w / 2 - 9, h / 2 - 9, w / 2 + 9, h / 2 + 9), fill=(188, 0, 45))
    elif tag == "ko-KR":
        d.pieslice((w / 2 - 8, h / 2 - 8, w / 2 + 8, h / 2 + 8), 180, 360, fill=(205, 46, 58))
        d.pieslice((w / 2 - 8, h / 2 - 8, w / 2 + 8, h / 2 + 8), 0, 180, fill=(0, 71, 160))
    d.rectangle((0, 0, w - 1, h - 1), outline=(120, 120, 120))
    return image


def tone_file(path, notes, volume=0.35, rate=22050):
    """Writes `notes` (frequency in Hz, seconds) as one MP3 through a temporary WAV."""
    samples = []
    for frequency, seconds in notes:
        count = int(rate * seconds)
        for n in range(count):
            t = n / rate
            # A short attack and an exponential fall keep the tone free of clicks.
            envelope = min(1.0, n / (0.01 * rate)) * math.exp(-3.0 * t / max(seconds, 1e-3))
            value = math.sin(2 * math.pi * frequency * t) + 0.3 * math.sin(4 * math.pi * frequency * t)
            samples.append(int(32767 * volume * envelope * value / 1.3))
    with tempfile.TemporaryDirectory() as work:
        wav_path = os.path.join(work, "tone.wav")
        with wave.open(wav_path, "wb") as out:
            out.setnchannels(1)
            out.setsampwidth(2)
            out.setframerate(rate)
            out.writeframes(b"".join(struct.pack("<h", s) for s in samples))
        subprocess.run(["lame", "--quiet", "-b", "48", "-m", "m", wav_path, path], check=True)


def test_fixtures():
    """The GIF the loader tests decode: three frames shown for 0 ms, 5 s and 40 ms."""
    path = os.path.join(ASSETS, "..", "tests", "desktop", "gui_tests", "data", "three-frames.gif")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    frames = [Image.new("RGB", (4, 4), colour) for colour in ((255, 0, 0), (0, 255, 0), (0, 0, 255))]
    frames[0].save(path, save_all=True, append_images=frames[1:], duration=[0, 5000, 40], loop=0,
                   optimize=False)


def main():
    test_fixtures()
    if shutil.which("lame") is None:
        sys.exit("lame is needed for the sounds (apt-get install lame)")
    for name in ICON_NAMES:
        save_png(draw_icon(name, (45, 45, 50, 255)), name + ".png")
        save_png(draw_icon(name, (238, 238, 242, 255)), name + "-white.png")
    for tag in ["en-US", "el-GR", "fr-FR", "de-DE", "es-ES", "zh-CN", "ja-JP", "ko-KR"]:
        save_png(flag(tag), "flags", tag + ".png")

    save_png(coin_logo(128, ORANGE, "O"), "orvex-coin-logo.png")
    save_png(coin_logo(128, PURPLE, "V"), "vuk-coin-logo.png")
    save_png(pickaxe(48, (70, 70, 75, 255)), "mining-off.png")
    save_png(pickaxe(48, (225, 225, 230, 255)), "mining-off-white.png")
    dot = Image.new("RGBA", (24, 24), (0, 0, 0, 0))
    ImageDraw.Draw(dot).ellipse((3, 3, 21, 21), fill=GREEN)
    save_png(dot, "online.png")
    dot = Image.new("RGBA", (24, 24), (0, 0, 0, 0))
    ImageDraw.Draw(dot).ellipse((3, 3, 21, 21), fill=(110, 110, 110, 255))
    save_png(dot, "offline.png")

    for suffix, ink in (("", (70, 70, 75, 255)), ("-white", (225, 225, 230, 255))):
        steps = 8
        save_gif([spinner_frame(48, BLUE if not suffix else (140, 190, 255, 255), k, steps)
                  for k in range(steps)], [90] * steps, "mining-prep" + suffix + ".gif")
        swings = [-0.5, -0.25, 0.0, 0.25, 0.0, -0.25]
        save_gif([pickaxe(48, ink, angle, glow=(255, 148, 20, 60 + 30 * k))
                  for k, angle in enumerate(swings)], [110] * len(swings),
                 "mining-on" + suffix + ".gif")

    title_font = ImageFont.truetype(FONT_BOLD, 80)
    probe = ImageDraw.Draw(Image.new("RGBA", (1, 1)))
    title_right = probe.textbbox((220, 55), "Orvex Coin Rure", font=title_font)[2]
    banner = Image.new("RGBA", (title_right + 30, 220), (0, 0, 0, 0))
    banner.alpha_composite(coin_logo(160, ORANGE, "O"), (30, 30))
    draw = ImageDraw.Draw(banner)
    draw.text((220, 55), "Orvex Coin Rure", font=title_font, fill=(245, 245, 245, 255))
    draw.text((226, 160), "wallet  ·  miner  ·  node", font=ImageFont.truetype(FONT_BOLD, 28),
              fill=ORANGE)
    save_png(banner, "opening-banner.png")

    tone_file(os.path.join(ASSETS, "mined.mp3"), [(880, 0.12), (1320, 0.30)])
    tone_file(os.path.join(ASSETS, "network-mined.mp3"), [(660, 0.25)], volume=0.25)
    tone_file(os.path.join(ASSETS, "mining-on.mp3"), [(220, 0.5), (247, 0.5)], volume=0.15)


if __name__ == "__main__":
    main()
