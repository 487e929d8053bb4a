/*
 * Holds one fixed listing with a PCI function per line: slot, class, vendor, device, revision,
 * then subsystem vendor and device.
 */
#include "support/pci_listings.h"

// The bridge at 00:01.0 has empty subsystem strings, so empty quoted fields must parse too. The
// adapter at 01:00.0 has the class "3D controller", so looking for "VGA" alone finds just 00:02.0.
const char kWorkstationLspciMm[] =
    "00:00.0 \"Host bridge\" \"Intel Corporation\" \"12th Gen Core Processor Host Bridge/DRAM "
    "Registers\" -r02 \"Dell\" \"Device 0a9f\"\n"
    "00:01.0 \"PCI bridge\" \"Intel Corporation\" \"12th Gen Core Processor PCI Express x16 "
    "Controller #1\" -r02 \"\" \"\"\n"
    "00:02.0 \"VGA compatible controller\" \"Intel Corporation\" \"AlderLake-S GT1\" -r0c "
    "\"Dell\" \"Device 0a9f\"\n"
    "00:14.3 \"Network controller\" \"Intel Corporation\" \"Alder Lake-S PCH CNVi WiFi\" -r11 "
    "\"Intel Corporation\" \"Wi-Fi 6 AX201 160MHz\"\n"
    "00:1f.3 \"Audio device\" \"Intel Corporation\" \"Alder Lake-S HD Audio Controller\" -r11 "
    "\"Dell\" \"Device 0a9f\"\n"
    "01:00.0 \"3D controller\" \"NVIDIA Corporation\" \"GA102GL [RTX A6000]\" -ra1 "
    "\"NVIDIA Corporation\" \"Device 1459\"\n"
    "01:00.1 \"Audio device\" \"NVIDIA Corporation\" \"GA102 High Definition Audio Controller\" "
    "-ra1 \"NVIDIA Corporation\" \"Device 1459\"\n"
    "03:00.0 \"Ethernet controller\" \"Intel Corporation\" \"Ethernet Controller I225-LM\" -r03 "
    "\"Dell\" \"Device 0a9f\"\n";
