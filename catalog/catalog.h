#pragma once
// Chief header of the catalog subsystem.
