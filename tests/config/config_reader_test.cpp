/*
 * Feeds configuration texts to the reader and checks either the values that come out or the exact
 * error text. Nearly every text is the minimal configuration with one edit made by replace_line or
 * remove_section, so a failure points at that edit. The table-driven cases go through error_text
 * and compare only the last line of the error, while the later tests pin the whole rendering with
 * its position, source line and carets. The last tests skip parse_config_text: they build a
 * TomlDocument with parse_toml_document and hand it, sometimes altered, to deserialize_config or
 * to a single section reader.
 */
#include "config/config_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/load_config.h"
#include "config/toml_document.h"
#include "config_test_text.h"

namespace orv::config {
namespace {

using testing::kMinimalConfig;
using testing::last_line;
using testing::remove_section;
using testing::replace_line;

// Returns a fixed marker when the text loads, so a case that should fail but does not shows up as
// a plain text mismatch instead of asking a successful result for its error.
std::string error_text(std::string_view text) {
  Result<Config> config = parse_config_text(text);
  if (config.ok()) return "(loaded)";
  return config.error().full_text();
}

// The other tests edit this same text, so when this one fails their failures say little about the
// reader. Look here first.
TEST(ConfigReader, MinimalConfigLoadsWithItsValues) {
  Result<Config> config = parse_config_text(kMinimalConfig);
  ASSERT_TRUE(config.ok()) << config.error().full_text();
  EXPECT_EQ(config->network.name, "regtest");
  EXPECT_EQ(config->network.magic, "0x4f525652");
  EXPECT_EQ(config->network.default_port, 19444);
  EXPECT_EQ(config->node.data_dir, "data/regtest");
  EXPECT_EQ(config->p2p.max_message_bytes, 1048576u);
  EXPECT_EQ(config->p2p.bootnodes, std::vector<std::string>{"tcp://127.0.0.1:19445"});
  EXPECT_EQ(config->mining.threads, 2u);
  EXPECT_EQ(config->consensus.pow_bits, "0x207fffff");
  EXPECT_EQ(config->consensus.max_money_atoms, 2100000000000000u);
  // The minimal text sets this key itself. Left out, it would become 4294967295, so 2000 shows
  // that a written value wins over the default.
  EXPECT_EQ(config->ons.miner_split_activation_height, 2000u);
}

// One failing configuration and the last line of its error. The text is a complete configuration,
// not a fragment, and is an owning string because most cases build it by concatenation. A section
// given as a key, such as network = 5, is put in front of the rest because after a table header it
// would belong to that table.
struct MessageCase {
  // Shown only when googletest prints the parameter. The suites are instantiated without a name
  // generator, so the tests themselves are numbered and this label tells which case failed.
  const char* name;
  std::string text;
  std::string message;
};

// Googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// MessageCase. Without it a failure would dump the raw bytes of the struct.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class ReaderMessage : public ::testing::TestWithParam<MessageCase> {};

// Only the last line is compared, since the position and source excerpt above it would change with
// each edit of the minimal text. In the array cases the reported length counts positions, not
// written elements: ons = [true, 1000] has two, but the third key has a default and is passed
// over, so reading stops at the fourth and reports length 3.
TEST_P(ReaderMessage, FailsWithTheReadersText) {
  EXPECT_EQ(last_line(error_text(GetParam().text)), GetParam().message);
}

// The text to replace may span lines. The bool_quoted case needs that: enabled = true occurs in
// more than one section, and only together with the bind line after it does it name the p2p one.
std::string with(std::string_view from, std::string_view to) {
  return replace_line(kMinimalConfig, from, to);
}

// Missing and misspelt sections and keys.
INSTANTIATE_TEST_SUITE_P(
    Missing, ReaderMessage,
    ::testing::Values(
        MessageCase{"empty_file", "", "missing field `network`"},
        MessageCase{"only_comments", "# nothing\n  # here\n", "missing field `network`"},
        MessageCase{"no_ons", remove_section(kMinimalConfig, "ons"), "missing field `ons`"},
        MessageCase{"first_absent_wins",
                    remove_section(remove_section(kMinimalConfig, "p2p"), "network"),
                    "missing field `network`"},
        MessageCase{"misspelt_section", with("[p2p]", "[p2pp]"), "missing field `p2p`"},
        MessageCase{"rpc_without_bind", with("bind = \"127.0.0.1:19443\"", ""),
                    "missing field `bind`"},
        MessageCase{"mempool_without_fee", with("min_relay_fee_atoms = 1000", ""),
                    "missing field `min_relay_fee_atoms`"},
        MessageCase{"key_names_are_exact", with("max_peer_errors = 20", "Max_Peer_Errors = 20"),
                    "missing field `max_peer_errors`"},
        MessageCase{"pools_lacking_stale_blocks", std::string(kMinimalConfig) + R"([pools]
enabled = false
activation_height = 4294967295
protocol_name = "pools.orv"
protocol_address = ""
max_name_chars = 32
max_name_bytes = 128
marker_output_atoms = 1
base_create_atoms = 2500000000
base_capacity_slots = 8
capacity_step_atoms = 1000000000
capacity_step_slots = 8
max_capacity_slots = 128
max_active_pools = 1024
max_commission_bps = 2000
share_window_blocks = 360
share_target_bits = "0x1e00ffff"
max_share_txs_per_block = 128
)",
                    "missing field `share_stale_blocks`"},
        MessageCase{"pools_misspelt_key",
                    std::string(kMinimalConfig) +
                        "[pools]\nenabled = false\nactivation_height = 5\nprotocol_name = \"p\"\n"
                        "protocol_address = \"\"\nmax_name_chars = 32\nmax_name_bytes = 128\n"
                        "marker_output_atoms = 1\nbase_create_atoms = 1\nbase_capacity_slots = 8\n"
                        "capacity_step_atoms = 1\ncapacity_step_slots = 8\nmax_capacity_slots = 8\n"
                        "max_active_pools = 1\nmax_commission_bps = 1\nshare_window = 360\n"
                        "share_target_bits = \"1\"\nmax_share_txs_per_block = 1\n"
                        "share_stale_blocks = 1\n",
                    "missing field `share_window_blocks`"},
        MessageCase{"library_switched_off_alone",
                    std::string(kMinimalConfig) + "[library]\nenabled = false\n",
                    "missing field `activation_height`"}));

// Values of the wrong TOML type or out of the field's range.
INSTANTIATE_TEST_SUITE_P(
    Types, ReaderMessage,
    ::testing::Values(
        MessageCase{"unquoted_magic", with("magic = \"0x4f525652\"", "magic = 12345"),
                    "invalid type: integer `12345`, expected a string"},
        MessageCase{"port_too_large", with("default_port = 19444", "default_port = 70000"),
                    "invalid value: integer `70000`, expected u16"},
        MessageCase{"port_negative", with("default_port = 19444", "default_port = -1"),
                    "invalid value: integer `-1`, expected u16"},
        MessageCase{"port_quoted", with("default_port = 19444", "default_port = \"17444\""),
                    "invalid type: string \"17444\", expected u16"},
        MessageCase{"bool_quoted", with("enabled = true\nbind = \"127.0.0.1:19444\"",
                                        "enabled = \"true\"\nbind = \"127.0.0.1:19444\""),
                    "invalid type: string \"true\", expected a boolean"},
        MessageCase{"bootnodes_not_a_list",
                    with("bootnodes = [\"tcp://127.0.0.1:19445\"]", "bootnodes = \"1.2.3.4:5\""),
                    "invalid type: string \"1.2.3.4:5\", expected a sequence"},
        MessageCase{"bootnodes_element_not_text",
                    with("bootnodes = [\"tcp://127.0.0.1:19445\"]", "bootnodes = [\"a\", 7]"),
                    "invalid type: integer `7`, expected a string"},
        MessageCase{"count_float", with("max_inbound_peers = 16", "max_inbound_peers = 1.5"),
                    "invalid type: floating point `1.5`, expected usize"},
        MessageCase{"count_whole_float", with("max_inbound_peers = 16", "max_inbound_peers = 2.0"),
                    "invalid type: floating point `2.0`, expected usize"},
        MessageCase{"count_negative", with("max_inbound_peers = 16", "max_inbound_peers = -3"),
                    "invalid value: integer `-3`, expected usize"},
        MessageCase{"u64_negative", with("min_relay_fee_atoms = 1000", "min_relay_fee_atoms = -1"),
                    "invalid value: integer `-1`, expected u64"},
        MessageCase{"u32_too_large", with("genesis_nonce = 0", "genesis_nonce = 4294967296"),
                    "invalid value: integer `4294967296`, expected u32"},
        MessageCase{"u8_too_large", with("duty_cycle_percent = 100", "duty_cycle_percent = 256"),
                    "invalid value: integer `256`, expected u8"},
        MessageCase{"ons_label_u8", with("max_label_chars = 32", "max_label_chars = 300"),
                    "invalid value: integer `300`, expected u8"},
        MessageCase{"date_for_number", with("genesis_time = 1735689600", "genesis_time = 2025-01-01"),
                    "invalid type: datetime `2025-01-01`, expected u32"},
        MessageCase{"boolean_for_text", with("name = \"regtest\"", "name = false"),
                    "invalid type: boolean `false`, expected a string"},
        MessageCase{"table_for_text", with("name = \"regtest\"", "name = { a = 1 }"),
                    "invalid type: map, expected a string"},
        MessageCase{"array_for_bool", with("plaintext_keys_allowed = true",
                                           "plaintext_keys_allowed = []"),
                    "invalid type: sequence, expected a boolean"},
        MessageCase{"escapes_in_found_string",
                    with("default_port = 19444", R"(default_port = "a\"b\\c\n\t\u0001é")"),
                    "invalid type: string \"a\\\"b\\\\c\\n\\t\\u{1}é\", expected u16"},
        MessageCase{"section_as_string",
                    "network = \"x\"\n" + remove_section(kMinimalConfig, "network"),
                    "invalid type: string \"x\", expected struct NetworkSettings"},
        MessageCase{"section_as_integer",
                    "network = 5\n" + remove_section(kMinimalConfig, "network"),
                    "invalid type: integer `5`, expected struct NetworkSettings"},
        MessageCase{"commission_u16",
                    std::string(kMinimalConfig) + "[pools]\nenabled = true\nactivation_height = 1\n"
                        "protocol_name = \"p\"\nprotocol_address = \"\"\nmax_name_chars = 32\n"
                        "max_name_bytes = 128\nmarker_output_atoms = 1\nbase_create_atoms = 1\n"
                        "base_capacity_slots = 8\ncapacity_step_atoms = 1\ncapacity_step_slots = 8\n"
                        "max_capacity_slots = 8\nmax_active_pools = 1\nmax_commission_bps = 70000\n",
                    "invalid value: integer `70000`, expected u16"},
        MessageCase{"share_target_unquoted",
                    "pools = [true, 1, \"p\", \"\", 32, 128, 1, 1, 8, 1, 8, 8, 1, 1, 360, 0x1e00ffff]\n" +
                        std::string(kMinimalConfig),
                    "invalid type: integer `503382015`, expected a string"}));

// Sections given as arrays, read by position.
INSTANTIATE_TEST_SUITE_P(
    Arrays, ReaderMessage,
    ::testing::Values(
        MessageCase{"network_three_values",
                    "network = [\"n\", \"1\", 1]\n" + remove_section(kMinimalConfig, "network"),
                    "invalid length 3, expected struct NetworkSettings with 4 elements"},
        MessageCase{"node_empty",
                    "node = []\n" + remove_section(kMinimalConfig, "node"),
                    "invalid length 0, expected struct NodeSettings with 1 element"},
        MessageCase{"ons_counts_the_defaulted_key",
                    "ons = [true, 1000]\n" + remove_section(kMinimalConfig, "ons"),
                    "invalid length 3, expected struct OnsSettings with 9 elements"},
        MessageCase{"vuk_swap_one_value", "vuk_swap = [true]\n" + std::string(kMinimalConfig),
                    "invalid length 1, expected struct VukSwapSettings with 8 elements"},
        MessageCase{"element_converted_like_its_key",
                    "network = [\"n\", \"1\", \"port\", \"p\"]\n" +
                        remove_section(kMinimalConfig, "network"),
                    "invalid type: string \"port\", expected u16"}));

// The order matters to users, who see one error per run: it should be the first one in their file,
// not the first in the order of the struct's fields.
TEST(ConfigReader, ErrorsComeInFileOrder) {
  // toml++ sorts keys; the reader must still meet `threads` (line 2 of the section) before
  // `enabled` (line 3) although `enabled` comes first in declaration order.
  std::string text = replace_line(kMinimalConfig,
                                  "enabled = true\nthreads = 2",
                                  "threads = -2\nenabled = 3");
  // Both lines are wrong here. If the keys were visited in sorted or declaration order, the
  // message would complain about integer 3 for enabled instead.
  EXPECT_EQ(last_line(error_text(text)), "invalid value: integer `-2`, expected usize");

  // A bad value in a present section is reported before an absent section is noticed.
  std::string no_network = replace_line(remove_section(kMinimalConfig, "network"),
                                        "genesis_nonce = 0", "genesis_nonce = -5");
  // Missing sections can only be known once the whole root table has been walked, so the bad
  // nonce, met during the walk, is reported ahead of the absent network section.
  EXPECT_EQ(last_line(error_text(no_network)), "invalid value: integer `-5`, expected u32");

  // Sections too: the first one written in the file fails first.
  std::string two_bad = replace_line(replace_line(kMinimalConfig, "version = 1", "version = -1"),
                                     "plaintext_keys_allowed = true", "plaintext_keys_allowed = 1");
  // The wallet section stands before consensus in the minimal text, so its integer 1 is reported
  // and the version of -1 is never reached.
  EXPECT_EQ(last_line(error_text(two_bad)), "invalid type: integer `1`, expected a boolean");
}

// Ignoring unknown names has a price that this test records: a misspelt optional section is
// dropped without an error and the built-in values apply in its place.
TEST(ConfigReader, UnknownKeysAndTablesAreIgnored) {
  // The surplus value mixes an integer, a float and an inline table, so the reader has to pass
  // over a value of any shape without trying to convert it.
  std::string text = replace_line(kMinimalConfig, "[node]", "[node]\nsurplus = [1, 2.5, {}]");
  // The enabled key under [pool] holds a string where the real section wants a boolean. Loading
  // succeeds only because nothing inside an unknown table is converted.
  text = "[extra_table]\nx = 1\n[extra_table.deeper]\ny = \"z\"\n" + text +
         "[pool]\nenabled = \"not read\"\n";
  Result<Config> config = parse_config_text(text);
  ASSERT_TRUE(config.ok()) << config.error().full_text();
  EXPECT_EQ(config->node.data_dir, "data/regtest");
  EXPECT_FALSE(config->pools.enabled);  // the misspelt [pool] left the built-in pools
  EXPECT_EQ(config->pools.share_window_blocks, 360u);
}

// The same section can be written in four TOML forms, and each must end in the same fields. The
// edits keep one form per section, because a section defined twice would be refused by the parser.
TEST(ConfigReader, TablesDottedKeysInlineTablesAndArraysReadAlike) {
  // Both sections are removed first, since their replacements below are written as top-level keys.
  std::string text = remove_section(remove_section(kMinimalConfig, "network"), "node");
  // The array has five elements for the four fields of the network section, and the fifth is
  // ignored. So too few elements is an error, but too many is not. The port 65535 is also the
  // largest that fits in 16 bits.
  text = "node.data_dir = \"d\"\n"
         "network = [\"regtest\", \"7\", 65535, \"rorv\", \"surplus element\"]\n" + text +
         "[library]\n" + std::string(R"(enabled = true
activation_height = 1
marker_output_atoms = 1
base_post_fee_atoms = 2
byte_fee_atoms = 3
max_title_bytes = 4
max_category_bytes = 5
max_page_bytes = 6
max_pages_per_post = 7
max_comment_bytes = 8
max_comment_depth = 9
)");
  // An inline table must come before the first header to belong to the top level.
  text = "rpc = { enabled = true, bind = \"127.0.0.1:1\" }\n" + remove_section(text, "rpc");
  Result<Config> config = parse_config_text(text);
  ASSERT_TRUE(config.ok()) << config.error().full_text();
  EXPECT_EQ(config->node.data_dir, "d");
  EXPECT_EQ(config->network.magic, "7");
  EXPECT_EQ(config->network.default_port, 65535);
  EXPECT_EQ(config->network.address_prefix, "rorv");
  EXPECT_TRUE(config->rpc.enabled);
  EXPECT_EQ(config->rpc.bind, "127.0.0.1:1");
  // The library values run from 1 to 9 in the order of the keys, so two fields swapped by the
  // reader would show up as a wrong number.
  EXPECT_EQ(config->library.max_comment_depth, 9u);
  EXPECT_EQ(config->library.byte_fee_atoms, 3u);
}

// An array may stop early once the remaining keys have defaults. The section has 15 keys, so the
// two elements given here leave 13 to be filled in.
TEST(ConfigReader, RpcArrayNeedsOnlyItsTwoRequiredElements) {
  std::string text = remove_section(kMinimalConfig, "rpc");
  Result<Config> config = parse_config_text("rpc = [true, \"127.0.0.1:5\"]\n" + text);
  ASSERT_TRUE(config.ok()) << config.error().full_text();
  EXPECT_TRUE(config->rpc.enabled);
  EXPECT_EQ(config->rpc.max_cached_jobs, 256u);
  // With one element the reader runs out at bind, which has no default. The length is therefore 1,
  // the number of positions filled before the failure.
  EXPECT_EQ(last_line(error_text("rpc = [true]\n" + text)),
            "invalid length 1, expected struct RpcSettings with 15 elements");
}

// Checks the accepted side of the limits whose refused side is covered by the type cases:
// 4294967295 is read for a u32, while 4294967296 is an error there.
TEST(ConfigReader, TextIsKeptAsWrittenAndWidthsReachTheirLimits) {
  std::string text = replace_line(kMinimalConfig, "peer_file = \"peers.json\"", "peer_file = \"   \"");
  text = replace_line(text, "bootnodes = [\"tcp://127.0.0.1:19445\"]", "bootnodes = []");
  // This is 2^63 - 1, the largest integer a TOML document can carry in toml++, which stores
  // integers as signed 64-bit. The upper half of an unsigned 64-bit field cannot be reached from a
  // file.
  text = replace_line(text, "max_inbound_peers = 16", "max_inbound_peers = 9223372036854775807");
  text = replace_line(text, "genesis_nonce = 0", "genesis_nonce = 4294967295");
  text = replace_line(text, "duty_cycle_percent = 100", "duty_cycle_percent = 0");
  // Stops after the reading step, because a duty cycle of 0 is well typed and only the later range
  // checks have an opinion on it.
  Result<Config> config = testing::read_config_only(text);
  ASSERT_TRUE(config.ok()) << config.error().full_text();
  // Three spaces survive as they are: the reader neither trims text nor takes blank text for an
  // absent key.
  EXPECT_EQ(config->p2p.peer_file, "   ");
  EXPECT_TRUE(config->p2p.bootnodes.empty());
  EXPECT_EQ(config->p2p.max_inbound_peers, 9223372036854775807u);
  EXPECT_EQ(config->consensus.genesis_nonce, 4294967295u);
  EXPECT_EQ(config->mining.duty_cycle_percent, 0);  // range checks come after reading
}

// The text before the value, default_port = and a space, takes 15 characters, so the value starts
// at column 16. The five carets cover the five digits of 70000.
TEST(ConfigReader, RendersThePositionOfAValue) {
  std::string text = replace_line(kMinimalConfig, "default_port = 19444", "default_port = 70000");
  EXPECT_EQ(error_text(text),
            "TOML parse error at line 4, column 16\n"
            "  |\n"
            "4 | default_port = 70000\n"
            "  |                ^^^^^\n"
            "invalid value: integer `70000`, expected u16");
}

// A missing key has no place of its own, so the error points at the header of the table that lacks
// it, with one caret for each character of [rpc]. The gutter is as wide as the line number: two
// digits push the bars one column further right than in the test above.
TEST(ConfigReader, RendersAMissingKeyAtItsTableHeaderWithAWideGutter) {
  std::string text = replace_line(kMinimalConfig, "bind = \"127.0.0.1:19443\"", "");
  EXPECT_EQ(error_text(text),
            "TOML parse error at line 23, column 1\n"
            "   |\n"
            "23 | [rpc]\n"
            "   | ^^^^^\n"
            "missing field `bind`");
}

TEST(ConfigReader, RendersAnAbsentSectionAtTheFirstLine) {
  EXPECT_EQ(error_text("# a comment é\n[node]\ndata_dir = \"x\"\n"),
            "TOML parse error at line 1, column 1\n"
            "  |\n"
            "1 | # a comment é\n"
            "  | ^\n"
            "missing field `network`");
  // Even an empty text must yield a source line to print. The line is blank after the bar, and the
  // space behind the bar stays.
  EXPECT_EQ(error_text(""),
            "TOML parse error at line 1, column 1\n"
            "  |\n"
            "1 | \n"
            "  | ^\n"
            "missing field `network`");
}

// The letter ü is one character but two bytes in UTF-8. Counting bytes would give column 20 for
// the 7 instead of 19, and the caret would stand to the right of its target.
TEST(ConfigReader, CountsColumnsInCharacters) {
  std::string text = replace_line(kMinimalConfig, "bootnodes = [\"tcp://127.0.0.1:19445\"]",
                                  "bootnodes = [\"ü\", 7]");
  EXPECT_EQ(error_text(text),
            "TOML parse error at line 21, column 19\n"
            "   |\n"
            "21 | bootnodes = [\"ü\", 7]\n"
            "   |                   ^\n"
            "invalid type: integer `7`, expected a string");
  // The same must hold for the length of a span. The inline table is 19 characters from brace to
  // brace but 20 bytes, so 19 carets are expected.
  text = replace_line(kMinimalConfig, "name = \"regtest\"", "name = { k = \"ü\" , v = 1 }");
  EXPECT_EQ(error_text(text),
            "TOML parse error at line 2, column 8\n"
            "  |\n"
            "2 | name = { k = \"ü\" , v = 1 }\n"
            "  |        ^^^^^^^^^^^^^^^^^^^\n"
            "invalid type: map, expected a string");
}

// The wording of a syntax error comes from toml++ and is left open here. Only the parts the
// renderer adds are checked: the header with the line, the source line and a caret.
TEST(ConfigReader, SyntaxErrorsAreRenderedWithTheirPosition) {
  struct Case {
    std::string text;
    uint32_t line;
  };
  // The first case repeats a table that exists already. Its line is the number of newlines in the
  // minimal text plus one, which is where the appended header lands. In the third case the
  // unquoted amount has 27 digits, too many for a 64-bit integer, so the parser refuses it before
  // the reader sees a type.
  const Case cases[] = {
      {std::string(kMinimalConfig) + "[p2p]\nenabled = true\n",
       static_cast<uint32_t>(std::count(kMinimalConfig.begin(), kMinimalConfig.end(), '\n') + 1)},
      {"a = 1\na = 2\n", 2},
      {"[vuk]\ntotal_supply_units = 105000000000000000000000000\n", 2},
      {"x = \"unterminated\n", 1},
  };
  for (const Case& c : cases) {
    std::string text = error_text(c.text);
    // A match at index 0, with the search limited to index 0, means that the text starts with this
    // prefix. The column is left open.
    EXPECT_EQ(text.rfind("TOML parse error at line " + std::to_string(c.line) + ", column ", 0), 0u)
        << text;
    // The leading newline ties the number to the start of a line. Without it, 2 followed by a bar
    // would also be found inside a line numbered 12.
    std::string source_line = "\n";
    source_line += std::to_string(c.line) + " | ";
    EXPECT_NE(text.find(source_line), std::string::npos) << text;
    EXPECT_NE(text.find('^'), std::string::npos) << text;
  }
}

// Nesting that no configuration needs is refused before it can exhaust the stack.
TEST(ConfigReader, RefusesAbsurdNesting) {
  // The key becomes a followed by 200000 times .b, so its nth dot stands at column 2n.
  std::string key = "a";
  for (int i = 0; i < 200000; ++i) key += ".b";
  std::string text = error_text("# first\n" + key + " = 1\n");
  // The limit is 128 dots, so the 129th is the first one too many, and it stands at column 2 * 129
  // = 258. The excerpt may repeat the huge key, so only the first 80 characters are printed on
  // failure.
  EXPECT_EQ(text.rfind("TOML parse error at line 2, column 258\n", 0), 0u) << text.substr(0, 80);
  EXPECT_EQ(last_line(text), "dotted key has more than 128 dots");

  // The brackets are balanced, so depth is the only thing wrong with this line.
  std::string arrays = "x = " + std::string(200, '[') + std::string(200, ']') + "\n";
  EXPECT_EQ(last_line(error_text(arrays)), "tables and arrays nest deeper than 128 levels");

  // Dots in strings and comments are not keys.
  std::string dots(300, '.');
  // Puts 300 dots, well over the limit of 128, in a basic string, a comment, a literal string and
  // a multi-line string. The keys note and long are unknown to the section and are ignored, so the
  // text loads unless a dot was miscounted.
  Result<Config> config = parse_config_text(
      replace_line(kMinimalConfig, "miner_address = \"\"",
                   "miner_address = \"" + dots + "\" # " + dots + "\nnote = '" + dots +
                       "'\nlong = \"\"\"\n" + dots + "\n\"\"\""));
  ASSERT_TRUE(config.ok()) << config.error().full_text();
  EXPECT_EQ(config->mining.miner_address, dots);
}

// A default SourceSpan means that no position is known. There is then no source line to quote, and
// the path takes its place on a line of its own. An empty path stands for the root and adds
// nothing.
TEST(ConfigReader, PositionlessErrorsNameTheirPath) {
  EXPECT_EQ(render_toml_error("x", SourceSpan{}, "missing field `bind`", "rpc"),
            "missing field `bind`\nin `rpc`");
  EXPECT_EQ(render_toml_error("x", SourceSpan{}, "missing field `network`", ""),
            "missing field `network`");
}

// toml++ refuses repeated keys itself; the record reader still refuses one that reaches it.
TEST(ConfigReader, DuplicateFieldReachingTheReader) {
  Result<TomlDocument> doc = parse_toml_document(kMinimalConfig);
  ASSERT_TRUE(doc.ok()) << doc.error().full_text();

  // Each half of the test alters its own copy, so the repeated name made here is not present when
  // the repeated section is tried.
  TomlDocument twice = *doc;
  // Points into the copy, so it holds only while the root entries of that copy are left alone. The
  // lines below add to the entries of the network table, not to the root.
  TomlValue* network = &twice.root.entries.front().value;
  ASSERT_EQ(twice.root.entries.front().key, "network");
  network->entries.push_back(network->entries.front());
  // With its position cleared, the repeated key can only be reported by path, which is why the
  // expected text ends in network.name instead of showing a source line.
  network->entries.back().key_span = SourceSpan{};
  Result<Config> config = deserialize_config(twice);
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().full_text(), "duplicate field `name`\nin `network.name`");

  TomlDocument sections = *doc;
  // Repeats the node section whole. Its key keeps its position, so the error carries an excerpt,
  // and only the last line is compared.
  sections.root.entries.push_back(sections.root.entries[1]);
  config = deserialize_config(sections);
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(last_line(config.error().full_text()), "duplicate field `node`");
}

// A section reader takes the table it is given and does not care what the table is called: [p]
// serves here for both wallet and features. The document is passed along because the error has to
// quote its source text.
TEST(ConfigReader, SectionReadersStandAlone) {
  Result<TomlDocument> doc = parse_toml_document("[p]\nenabled = true\n");
  ASSERT_TRUE(doc.ok());
  // Refers into doc, which therefore has to outlive both reads below.
  const TomlValue& table = doc->root.entries.front().value;
  Result<WalletSettings> wallet = read_wallet_settings(*doc, table);
  ASSERT_FALSE(wallet.ok());
  EXPECT_EQ(wallet.error().full_text(),
            "TOML parse error at line 1, column 1\n"
            "  |\n"
            "1 | [p]\n"
            "  | ^^^\n"
            "missing field `plaintext_keys_allowed`");
  // The key enabled belongs to neither section, so it is ignored both times and the first required
  // key of the section is reported as missing.
  Result<FeatureSettings> features = read_feature_settings(*doc, table);
  EXPECT_EQ(last_line(features.error().full_text()), "missing field `pooled_mining_enabled`");
}

}  // namespace
}  // namespace orv::config
