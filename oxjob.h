#pragma once

// Everything an agent needs: the job clients, job control and the
// registration front ends.
