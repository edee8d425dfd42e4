#pragma once
// Shared between the gate and the queries of the network client.

// Clears the connection handles and open flags (net_reset).
void net_reset_connections();
