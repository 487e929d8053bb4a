// "lspci -mm" output of real-looking machines, for the graphics tests.
#pragma once

// A workstation: an integrated VGA controller (00:02.0) and a discrete 3D
// controller (01:00.0) with its audio function, among bridges, audio,
// wireless and wired network functions that are no graphics adapters.
extern const char kWorkstationLspciMm[];
