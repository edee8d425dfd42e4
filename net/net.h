#pragma once
// Chief header of the net subsystem.
