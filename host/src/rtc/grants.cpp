/*
 * Derives the session's grants from its terms: view-only removes input, clipboard, files and
 * restart, while a support session keeps audio, input and clipboard only as its policy allows.
 */
#include "rtc/grants.h"

namespace rtc {

Grants grants_of(const Terms& terms, bool clipboard_worker) {
  const auto& f = terms.features;
  const auto& support = terms.support;
  const bool view_only = f.view_only;
  Grants g;
  g.video = true;
  g.audio = !support || support->audio;
  g.input = !view_only && (!support || support->input);
  g.clipboard = !view_only && clipboard_worker && (!support || support->clipboard);
  g.files = f.file && !view_only && !support && terms.download_dir.has_value();
  g.privacy = f.privacy && !support;
  g.restart = f.reboot && !view_only && !support;
  g.monitor_switch = !terms.limited_to_one_monitor();
  return g;
}

}  // namespace rtc
