// Placeholder until the local control plane has sources of its own.
namespace fx {}
