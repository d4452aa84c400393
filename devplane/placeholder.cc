namespace fx {}
