"""Writes the smallest useful ONNX graph: y = x + 1 over a float vector."""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

one = numpy_helper.from_array(np.ones([1], dtype=np.float32), name="one")
graph = helper.make_graph(
    [helper.make_node("Add", ["x", "one"], ["y"])],
    "add_one",
    [helper.make_tensor_value_info("x", TensorProto.FLOAT, [None])],
    [helper.make_tensor_value_info("y", TensorProto.FLOAT, [None])],
    initializer=[one],
)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
model.ir_version = 8
onnx.checker.check_model(model)
onnx.save(model, sys.argv[1])
