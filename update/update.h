#pragma once
// Chief header of the update subsystem.
