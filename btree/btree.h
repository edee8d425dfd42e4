#pragma once
// Chief header of the btree subsystem.
