#pragma once
// Chief header of the xdir subsystem.
