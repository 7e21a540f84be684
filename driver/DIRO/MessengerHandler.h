// The messenger registry and the factory-test handler chain, as the device teardown ends them.
#pragma once

// Destroys the registry when it exists.
void MessengerDestroy();
// Deletes the whole handler chain when it exists.
void ChainDestroy();
