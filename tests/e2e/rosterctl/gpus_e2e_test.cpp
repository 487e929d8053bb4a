// Graphics adapter discovery on fake machines: fake lspci and nvidia-smi,
// the /sys/class/drm tree read through the real readlink and ls (wrapped so
// their calls are logged).
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/fake_devices.h"
#include "support/fake_machine.h"
#include "support/pci_listings.h"
#include "support/step_runner.h"

namespace {

using Strings = std::vector<std::string>;
using Fields = std::map<std::string, std::string>;

const char kLspciCall[] = "lspci [-mm]";
const char kSmiCall[] = "nvidia-smi [--query-gpu=index,name,memory.total] [--format=csv,noheader]";
const char kLsCall[] = "ls [/sys/class/drm/]";

// With -f, readlink prints the fully resolved path of the card's device link, which in these trees
// ends in the PCI address of its adapter.
std::string readlink_call(int card) {
  return "readlink [-f] [/sys/class/drm/card" + std::to_string(card) + "/device]";
}

// The real tool, called through a logging wrapper.
void wrap_real(FakeMachine& m, const std::string& name) {
  // The wrapper runs the tool by absolute path, so it cannot find itself under the same name. "$@"
  // passes the arguments on unsplit.
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    std::string real = dir + name;
    if (access(real.c_str(), X_OK) == 0) {
      m.tool(name, "exec " + sh_quote(real) + " \"$@\"");
      return;
    }
  }
  // FAIL returns from this function only, which must therefore return void; the calling test goes
  // on with a recorded failure.
  FAIL() << name << " not found";
}

// The logged calls of one tool.
Strings calls_of(const FakeMachine& m, const std::string& tool) {
  Strings calls;
  for (const std::string& call : m.calls()) {
    // The blank after the name keeps "ls" from also picking up "lspci [-mm]", and the plain
    // comparison accepts a call without arguments.
    if (call == tool || call.rfind(tool + " ", 0) == 0) calls.push_back(call);
  }
  return calls;
}

// ls sorts its names by the locale; the expectations use byte order.
StepResult run_gpu_step(FakeMachine& m) {
  RunOptions options;
  // In byte order capitals come before small letters, so the connectors are expected as DP-1,
  // HDMI-A-1, eDP-1.
  options.env = {"LC_ALL=C"};
  return run_step(m, "gpu", options);
}

}  // namespace

TEST(GpuDiscovery, WorkstationAdaptersEachGetTheirOwnCardsConnectors) {
  REQUIRE_FAKE_MACHINE();
  FakeMachine m;
  wrap_real(m, "readlink");
  wrap_real(m, "ls");
  m.tool_cases("lspci", {{"-mm", kWorkstationLspciMm}});
  m.tool_output("nvidia-smi", "0, NVIDIA RTX A6000, 49140 MiB\n");
  // DP-1 is given no status text and is expected as unknown. The card also gets no memory size, so
  // the Intel part has no vram_mb.
  fake_drm_card(m, "card0", "pci0000:00/0000:00:02.0",
                {{"eDP-1", "connected\n"}, {"HDMI-A-1", "disconnected\n"}, {"DP-1", {}}});
  // These bytes are 24576 MiB, unlike the 49140 that nvidia-smi prints, so the result shows which
  // source was used.
  fake_drm_card(m, "card1", "pci0000:00/0000:00:01.0/0000:01:00.0", {{"DP-2", "connected\n"}},
                "25769803776\n");
  // Another card whose name starts with card1.
  fake_drm_card(m, "card10", "pci0000:00/0000:00:1c.0/0000:05:00.0", {{"HDMI-A-9", "connected"}});
  // This directory and the version file sit beside the connectors and must not turn up among the
  // display outputs.
  m.dir("/sys/class/drm/renderD128");
  m.file("/sys/class/drm/version", "drm 1.1.0 20060810\n");

  StepResult r = run_gpu_step(m);
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  EXPECT_EQ(r.run.err, "");
  ASSERT_EQ(r.parts.size(), 2u);
  EXPECT_EQ(r.parts[0].type, "gpu");
  // The literal is split before eDP-1 because its e is a hex digit and would be read as part of
  // the \x02 escape.
  EXPECT_EQ(r.parts[0].fields,
            (Fields{{"display_outputs", "DP-1:unknown\x02HDMI-A-1:disconnected\x02" "eDP-1:connected"},
                    {"manufacturer", "Intel Corporation"},
                    {"model", "AlderLake-S GT1"},
                    {"serial", "00:02.0"}}));
  // nvidia-smi's value wins over the DRM memory file.
  EXPECT_EQ(r.parts[1].fields, (Fields{{"display_outputs", "DP-2:connected"},
                                       {"manufacturer", "NVIDIA Corporation"},
                                       {"model", "GA102GL [RTX A6000]"},
                                       {"serial", "01:00.0"},
                                       {"vram_mb", "49140"}}));
  // The order shows the flow. The Intel adapter matches card0 at once and the connectors are then
  // listed, without any nvidia-smi call. The NVIDIA adapter asks nvidia-smi first, then tries
  // card0, matches card1 and lists again.
  EXPECT_EQ(m.calls(), (Strings{kLspciCall, readlink_call(0), kLsCall, kSmiCall, readlink_call(0),
                                readlink_call(1), kLsCall}));
}

TEST(GpuDiscovery, MemoryFromTheDrmFileAndAdaptersWithoutACard) {
  REQUIRE_FAKE_MACHINE();
  FakeMachine m;
  wrap_real(m, "readlink");
  // The four adapters cover no card at all, a match on card0, a match on card1, and a card
  // numbered too high to be found.
  m.tool_output("lspci",
                "03:00.0 \"VGA compatible controller\" \"ASPEED Technology, Inc.\" \"ASPEED "
                "Graphics Family\" -r52 \"Super Micro Computer Inc\" \"X12DPi-NT6\"\n"
                "c1:00.0 \"Display controller\" \"Advanced Micro Devices, Inc. [AMD/ATI]\" "
                "\"Navi 21 [Radeon Pro W6800]\" -rc3 \"\" \"\"\n"
                "c2:00.0 \"VGA compatible controller\" \"NVIDIA Corporation\" \"TU104GL [Quadro "
                "RTX 4000]\" -ra1 \"\" \"\"\n"
                "c3:00.0 \"VGA compatible controller\" \"Matrox Electronics Systems Ltd.\" "
                "\"G200eR2\" -r01\n");
  // No nvidia-smi: the NVIDIA adapter's memory comes from its DRM file too.
  fake_drm_card(m, "card0", "pci0000:c0/0000:c0:01.1/0000:c1:00.0",
                {{"DP-1", "connected\n"}, {"HDMI-A-1", ""}}, "34342961152\n");
  // A card without connectors: the adapter gets its memory, 8589934592 / 1048576 = 8192, but no
  // display_outputs field.
  fake_drm_card(m, "card1", "pci0000:c0/0000:c0:03.1/0000:c2:00.0", {}, "8589934592\n");
  // The Matrox card is card8, beyond the cards searched.
  fake_drm_card(m, "card8", "pci0000:c0/0000:c0:05.1/0000:c3:00.0", {{"VGA-1", "connected"}},
                "16777216\n");

  StepResult r = run_gpu_step(m);
  // The missing nvidia-smi is not reported.
  EXPECT_EQ(r.run.err, "");
  ASSERT_EQ(r.parts.size(), 4u);
  EXPECT_EQ(r.parts[0].fields, (Fields{{"manufacturer", "ASPEED Technology, Inc."},
                                       {"model", "ASPEED Graphics Family"},
                                       {"serial", "03:00.0"}}));
  // A status file that is present but empty leaves nothing after the colon, unlike the "unknown"
  // of a connector without a status. The memory is 34342961152 / 1048576 = 32752.
  EXPECT_EQ(r.parts[1].fields,
            (Fields{{"display_outputs", "DP-1:connected\x02HDMI-A-1:"},
                    {"manufacturer", "Advanced Micro Devices, Inc. [AMD/ATI]"},
                    {"model", "Navi 21 [Radeon Pro W6800]"},
                    {"serial", "c1:00.0"},
                    {"vram_mb", "32752"}}));
  EXPECT_EQ(r.parts[2].fields, (Fields{{"manufacturer", "NVIDIA Corporation"},
                                       {"model", "TU104GL [Quadro RTX 4000]"},
                                       {"serial", "c2:00.0"},
                                       {"vram_mb", "8192"}}));
  // Had card8 been reached, its file would have given 16 here.
  EXPECT_EQ(r.parts[3].fields.count("vram_mb"), 0u);
  EXPECT_EQ(r.parts[3].fields.count("display_outputs"), 0u);
  // Every card is tried for the adapter without one, and no more than eight.
  Strings expected;
  // Each adapter starts again from card0 and stops at its first match, so nothing is remembered
  // between adapters. That makes 8 + 1 + 2 + 8 = 19 calls in all.
  for (int card = 0; card < 8; ++card) expected.push_back(readlink_call(card));  // ASPEED
  expected.push_back(readlink_call(0));                                          // AMD
  expected.push_back(readlink_call(0));                                          // NVIDIA
  expected.push_back(readlink_call(1));
  for (int card = 0; card < 8; ++card) expected.push_back(readlink_call(card));  // Matrox
  EXPECT_EQ(calls_of(m, "readlink"), expected);
}

TEST(GpuDiscovery, TwoNvidiaAdaptersShareTheFirstMemoryValue) {
  REQUIRE_FAKE_MACHINE();
  FakeMachine m;
  m.tool_output("lspci",
                "3b:00.0 \"3D controller\" \"NVIDIA Corporation\" \"GA100 [A100 PCIe 40GB]\" -ra1 "
                "\"NVIDIA Corporation\" \"Device 145f\"\n"
                "86:00.0 \"3D controller\" \"NVIDIA Corporation\" \"GA100 [A100 PCIe 80GB]\" -ra1 "
                "\"NVIDIA Corporation\" \"Device 1533\"\n");
  // The first line holds no number and is passed over, the second supplies 81920, and the third
  // shows that later values are ignored. The value is not tied to an adapter by index or name, so
  // both parts get it.
  m.tool_output("nvidia-smi",
                "0, NVIDIA A100-PCIE-40GB, [N/A]\n"
                "1, NVIDIA A100 80GB PCIe, 81920 MiB\n"
                "2, NVIDIA A100-PCIE-40GB, 40960 MiB\n");
  StepResult r = run_gpu_step(m);
  EXPECT_EQ(field_of_each(r.parts, "serial"), (Strings{"3b:00.0", "86:00.0"}));
  EXPECT_EQ(field_of_each(r.parts, "vram_mb"), (Strings{"81920", "81920"}));
  // No DRM cards exist on this machine, so the field is absent from both parts.
  EXPECT_EQ(field_of_each(r.parts, "display_outputs"), (Strings{"<none>", "<none>"}));
  // The same query runs once for each NVIDIA adapter; its answer is not kept for the next one.
  EXPECT_EQ(calls_of(m, "nvidia-smi"), (Strings{kSmiCall, kSmiCall}));
}

TEST(GpuDiscovery, MissingOrFailingTools) {
  REQUIRE_FAKE_MACHINE();
  // The slot carries its domain here, unlike in the tests above. It must still match the card's
  // path, and the serial keeps it as printed.
  const std::string one_adapter =
      "0000:00:02.0 \"VGA compatible controller\" \"Intel Corporation\" \"UHD Graphics 770\" "
      "-r04\n";
  {
    FakeMachine m;  // no lspci: nothing, silently
    fake_drm_card(m, "card0", "pci0000:00/0000:00:02.0", {{"HDMI-A-1", "connected"}});
    StepResult r = run_gpu_step(m);
    EXPECT_EQ(r.run.status, 0);
    // Unlike disk discovery without lsblk, this step gives no warning.
    EXPECT_EQ(r.run.err, "");
    EXPECT_TRUE(r.parts.empty());
  }
  {
    FakeMachine m;  // only functions of other classes
    m.tool_output("lspci", "00:1f.3 \"Audio device\" \"Intel Corporation\" \"HD Audio\"\n");
    EXPECT_TRUE(run_gpu_step(m).parts.empty());
  }
  {
    FakeMachine m;  // a slot with its domain; no ls
    m.tool_output("lspci", one_adapter);
    // A failing ls costs only the display outputs. The memory file is still read: 268435456 /
    // 1048576 = 256.
    m.tool("ls", "exit 2");
    fake_drm_card(m, "card0", "pci0000:00/0000:00:02.0", {{"HDMI-A-1", "connected"}},
                  "268435456\n");
    StepResult r = run_gpu_step(m);
    ASSERT_EQ(r.parts.size(), 1u);
    EXPECT_EQ(r.parts[0].fields, (Fields{{"manufacturer", "Intel Corporation"},
                                         {"model", "UHD Graphics 770"},
                                         {"serial", "0000:00:02.0"},
                                         {"vram_mb", "256"}}));
  }
  {
    FakeMachine m;  // a memory file with a sign holds no size
    m.tool_output("lspci", one_adapter);
    fake_drm_card(m, "card0", "pci0000:00/0000:00:02.0", {{"HDMI-A-1", "connected"}}, "-1\n");
    StepResult r = run_gpu_step(m);
    ASSERT_EQ(r.parts.size(), 1u);
    // The field is left out altogether, not set to zero or to a huge unsigned number.
    EXPECT_EQ(r.parts[0].fields.count("vram_mb"), 0u);
  }
  {
    FakeMachine m;  // no readlink: no card matches
    m.tool_output("lspci", one_adapter);
    // Without the resolved link card0 cannot be tied to the adapter, so its memory and connectors
    // stay unused although both exist. The part itself is still reported from lspci alone.
    m.tool("readlink", "exit 1");
    fake_drm_card(m, "card0", "pci0000:00/0000:00:02.0", {{"HDMI-A-1", "connected"}},
                  "268435456\n");
    StepResult r = run_gpu_step(m);
    ASSERT_EQ(r.parts.size(), 1u);
    EXPECT_EQ(r.parts[0].fields.count("vram_mb"), 0u);
    EXPECT_EQ(r.parts[0].fields.count("display_outputs"), 0u);
  }
}
