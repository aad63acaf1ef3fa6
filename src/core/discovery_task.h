#pragma once

class Form;

// One discovery, run on a thread of its own: scans, adds every camera that
// answered to the registry and asks for a poll batch. Reaches the window only
// through its signals; touches no widget.
void discoveryTask(Form& window);
