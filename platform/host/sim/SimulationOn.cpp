// Linked into the daemon only: the host platform layer follows the simulation folder.
extern "C" {
bool orv_host_simulation = true;
}
