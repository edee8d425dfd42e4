#pragma once
// Chief header of the dos subsystem.
