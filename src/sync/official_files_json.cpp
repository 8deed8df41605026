// The readers sit beside the field tables so that only this file pulls in the record templates.
#include "sync/official_files_json.h"

namespace orv::sync {

Result<OfficialTipSnapshot> read_official_tip_snapshot(std::string_view bytes) {
  return read_json_document<OfficialTipSnapshot>(bytes);
}

Result<OfficialTailSnapshot> read_official_tail_snapshot(std::string_view bytes) {
  return read_json_document<OfficialTailSnapshot>(bytes);
}

}  // namespace orv::sync
