#pragma once
// The Ethereum views of the window: the wallet section inside the address manager's Ethereum
// group, the Ethereum and Stablecoins cards of the Address balances panel (and their compact
// form), and the bodies of the "Send {} on Ethereum" and vault windows. They only draw the
// record and call app/ethereum_actions.h.

#include "desktop/app/desktop_app.h"

namespace orv::desktop::gui {

struct Ui;

// Inside the framed Ethereum group, after its header and notes.
void draw_ethereum_wallet_group(Ui& ui, DesktopApp& app);
// The Ethereum card and the Stablecoins card of the Crypto tab.
void draw_ethereum_cards(Ui& ui, DesktopApp& app);
// The compact summary's stablecoin row and family block.
void draw_compact_stablecoins(Ui& ui, DesktopApp& app);
// The body of the Ethereum send or vault window named by its open flag; false for the others.
bool draw_ethereum_window_body(Ui& ui, DesktopApp& app, bool DesktopApp::*open, bool& close_requested);

}  // namespace orv::desktop::gui
