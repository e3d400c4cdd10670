"""Writes the small models with the voice-activity model's inputs ("input"
1 x 576, "state" 2 x 1 x 128, scalar "sr") that the tests run.

usage: make_vad_models.py OUT_DIR

  no_output.onnx     only "stateN" (state + 1)
  no_state.onnx      only "output" (mean of the input, 1 x 1)
  empty_output.onnx  "output" of shape 1 x 0 and "stateN" (state + 1)
  short_state.onnx   "output" (1 x 1) and a "stateN" of 128 values
  echo.onnx          "output" = the input value at the index given by the
                     frame's last sample (out of range fails the run),
                     "stateN" = state + 1
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 13)]
INPUTS = [
    helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 576]),
    helper.make_tensor_value_info("state", TensorProto.FLOAT, [2, 1, 128]),
    helper.make_tensor_value_info("sr", TensorProto.INT64, []),
]


def out(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def ints(name, values):
    return numpy_helper.from_array(np.array(values, dtype=np.int64), name)


def save(path, nodes, outputs, inits):
    graph = helper.make_graph(nodes, os.path.basename(path), INPUTS, outputs, inits)
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="bv-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


ONE = numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one")
STATE_PLUS_ONE = helper.make_node("Add", ["state", "one"], ["stateN"])
MEAN = helper.make_node("ReduceMean", ["input"], ["output"], axes=[1], keepdims=1)


def main():
    d = sys.argv[1]
    save(os.path.join(d, "no_output.onnx"), [STATE_PLUS_ONE], [out("stateN", [2, 1, 128])], [ONE])
    save(os.path.join(d, "no_state.onnx"), [MEAN], [out("output", [1, 1])], [])
    save(
        os.path.join(d, "empty_output.onnx"),
        [helper.make_node("Slice", ["input", "zero", "zero", "axis1"], ["output"]), STATE_PLUS_ONE],
        [out("output", [1, 0]), out("stateN", [2, 1, 128])],
        [ONE, ints("zero", [0]), ints("axis1", [1])],
    )
    save(
        os.path.join(d, "short_state.onnx"),
        [MEAN, helper.make_node("Slice", ["state", "zero", "one_i", "axis0"], ["stateN"])],
        [out("output", [1, 1]), out("stateN", [1, 1, 128])],
        [ints("zero", [0]), ints("one_i", [1]), ints("axis0", [0])],
    )
    save(
        os.path.join(d, "echo.onnx"),
        [
            helper.make_node("Reshape", ["input", "flat"], ["samples"]),
            helper.make_node("Slice", ["samples", "last", "end"], ["tail"]),
            helper.make_node("Cast", ["tail"], ["index"], to=TensorProto.INT64),
            helper.make_node("Gather", ["samples", "index"], ["output"]),
            STATE_PLUS_ONE,
        ],
        [out("output", [1]), out("stateN", [2, 1, 128])],
        [ONE, ints("flat", [576]), ints("last", [575]), ints("end", [576])],
    )


if __name__ == "__main__":
    main()
