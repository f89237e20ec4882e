#pragma once
// The start-up and shutdown of the units, in dependency order.

namespace qv {

// Brings up every unit before the main form exists: the factory registry first, then the
// units that register with it.
void StartUp();
// Frees what StartUp made, in reverse order; later factory requests answer null.
void ShutDown();

}  // namespace qv
