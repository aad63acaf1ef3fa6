#pragma once

// Raises the soft limit of open descriptors to the hard limit. Every camera
// link holds a poll connection and now and then a publish one: the usual
// desktop soft limit of 1024 descriptors would turn healthy cameras of a
// large fleet into "IP недоступен".
void raiseOpenFileLimit();
