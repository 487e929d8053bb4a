// Runs single discovery steps on a fake machine (through the run_step test
// tool) and reads back the parts they found.
#pragma once

#include <string>
#include <vector>

#include "discovery/discovery.h"
#include "support/fake_machine.h"

struct StepResult {
  RunResult run;                      // the tool's exit status and output
  std::vector<DiscoveredPart> parts;  // the parts, in the step's order
};

// Runs the step of one part type (disk, nic or gpu) on m.
StepResult run_step(FakeMachine& m, const std::string& type, RunOptions options = {});

// The parts printed by run_step, decoded.
std::vector<DiscoveredPart> parse_step_output(const std::string& out);

// The value of key in each part, "<none>" where it is missing.
std::vector<std::string> field_of_each(const std::vector<DiscoveredPart>& parts,
                                       const std::string& key);
