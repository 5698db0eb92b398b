// Cursor confinement, the part that the pointer injection uses: the engine's
// own absolute moves are clamped to the confinement rectangle like any
// other pointer motion.
#pragma once

namespace vxm_linux {

// Moves (x, y) into the active confinement rectangle; false when no
// confinement is active or the point was inside already.
bool clip_clamp_point(double& x, double& y);

}  // namespace vxm_linux
