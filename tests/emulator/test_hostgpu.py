"""The hostgpu test-support module, as the operator tests rely on it.

Run with the emulated build on the path (PYTHONPATH=build/emulated).
"""
import gc
import threading

import pytest
import torch

import hostgpu


@pytest.fixture(autouse=True)
def fresh_emulator():
    hostgpu.reset()
    yield
    hostgpu.reset()


@pytest.mark.parametrize(
    "make",
    [
        lambda: torch.arange(24, dtype=torch.float32).reshape(4, 6),
        lambda: torch.arange(24, dtype=torch.int16).reshape(4, 6)[1:, ::2],
        lambda: torch.arange(48, dtype=torch.float32).to(torch.bfloat16).reshape(6, 8).t(),
        lambda: torch.arange(10, dtype=torch.uint8)[3:],
        lambda: torch.empty(0, 5, dtype=torch.float16),
    ],
    ids=["contiguous", "offset_and_strides", "transposed_bf16", "offset_bytes", "empty"],
)
def test_device_tensor_views_the_same_memory(make):
    t = make()
    d = hostgpu.device_tensor(t, device=1)
    assert d.is_cuda and d.device == torch.device("cuda", 1)
    assert (d.shape, d.stride(), d.storage_offset(), d.dtype) == (
        t.shape, t.stride(), t.storage_offset(), t.dtype)
    assert d.data_ptr() == t.data_ptr()


def test_device_tensor_holds_the_source_storage_until_released():
    t = torch.zeros(64, dtype=torch.int32)
    storage = t.untyped_storage()
    before = torch._C._storage_Use_Count(storage._cdata)
    d = hostgpu.device_tensor(t)
    del t
    gc.collect()
    assert torch._C._storage_Use_Count(storage._cdata) == before
    del d
    gc.collect()
    assert torch._C._storage_Use_Count(storage._cdata) == before - 1


def test_device_tensor_rejects_devices_outside_the_model_and_non_cpu_tensors():
    t = torch.ones(4)
    for device in (-1, 2):
        with pytest.raises(ValueError, match="not in"):
            hostgpu.device_tensor(t, device)
    with pytest.raises(ValueError, match="CPU tensor"):
        hostgpu.device_tensor(hostgpu.device_tensor(t))
    hostgpu.reset(devices=4)
    assert hostgpu.device_tensor(t, 3).device == torch.device("cuda", 3)


def test_reset_sets_devices_and_multiprocessors():
    hostgpu.reset(devices=3, multiprocessors=58)
    assert hostgpu.device_count() == 3
    assert [hostgpu.multiprocessors(i) for i in range(3)] == [58, 58, 58]
    hostgpu.set_multiprocessors(100, device=1)
    assert [hostgpu.multiprocessors(i) for i in range(3)] == [58, 100, 58]
    hostgpu.set_multiprocessors(7)
    assert [hostgpu.multiprocessors(i) for i in range(3)] == [7, 7, 7]
    hostgpu.reset()
    assert hostgpu.device_count() == 2 and hostgpu.multiprocessors() == 132
    for bad in (lambda: hostgpu.reset(devices=0), lambda: hostgpu.set_multiprocessors(0),
                lambda: hostgpu.set_multiprocessors(10, device=2)):
        with pytest.raises(ValueError):
            bad()


def test_current_device_and_stream_are_per_thread_and_reset():
    hostgpu.set_current_device(1)
    hostgpu.set_current_stream(5)
    hostgpu.set_current_stream(9, device=0)
    seen = {}

    def other_thread():
        seen["device"] = hostgpu.current_device()
        seen["streams"] = (hostgpu.current_stream(0), hostgpu.current_stream(1))
        hostgpu.set_current_device(0)
        hostgpu.set_current_stream(3)

    worker = threading.Thread(target=other_thread)
    worker.start()
    worker.join()
    assert seen == {"device": 0, "streams": (0, 0)}
    assert hostgpu.current_device() == 1
    assert (hostgpu.current_stream(), hostgpu.current_stream(0)) == (5, 9)

    hostgpu.reset()
    assert hostgpu.current_device() == 0
    assert (hostgpu.current_stream(0), hostgpu.current_stream(1)) == (0, 0)
    for bad in (lambda: hostgpu.set_current_device(2), lambda: hostgpu.set_current_stream(1, device=2),
                lambda: hostgpu.set_current_stream(-1), lambda: hostgpu.current_stream(5)):
        with pytest.raises(ValueError):
            bad()


def test_synchronize_raises_the_pending_error_once():
    hostgpu.synchronize()
    hostgpu._raise_pending_error(716)  # cudaErrorMisalignedAddress
    with pytest.raises(RuntimeError, match="CUDA error: misaligned address"):
        hostgpu.synchronize()
    hostgpu.synchronize()
    hostgpu._raise_pending_error(710)
    hostgpu.reset()
    hostgpu.synchronize()


def test_runtime_calls_reach_the_emulator_while_torch_holds_the_real_runtime():
    # The real runtime is loaded (torch imported); without a GPU it would report an error.
    hostgpu.reset(devices=5)
    assert hostgpu._runtime_device_count() == (0, 5)
    torch.cuda.device_count()  # torch's own call goes to the real runtime, not counted here
    assert hostgpu.counters() == {"cudaGetDeviceCount": 1}


def test_inject_fails_the_next_calls_then_lets_them_through():
    hostgpu.inject("cudaGetDeviceCount", 100, times=2)
    assert [hostgpu._runtime_device_count() for _ in range(3)] == [(100, -1), (100, -1), (0, 2)]
    assert hostgpu.counters()["cudaGetDeviceCount"] == 3
    hostgpu.inject("cublasLtMatmulAlgoGetHeuristic", 0, returned=0)
    with pytest.raises(ValueError):
        hostgpu.inject("cudaMalloc", 2, times=0)
    hostgpu.inject("cudaGetDeviceCount", 100)
    hostgpu.reset()
    assert hostgpu._runtime_device_count() == (0, 2)



def test_approximate_math_switch_is_reported_validated_and_reset():
    hostgpu.reset()
    model = {"rsqrt": "model", "ex2": "model", "rcp": "model", "seed": 0}
    assert hostgpu.approximate_math() == model
    hostgpu.set_approximate_math(rsqrt="low", ex2="scattered", rcp="high", seed=9)
    assert hostgpu.approximate_math() == {"rsqrt": "low", "ex2": "scattered", "rcp": "high",
                                          "seed": 9}
    with pytest.raises(ValueError, match="model, low, high or scattered"):
        hostgpu.set_approximate_math(rsqrt="lowest")
    hostgpu.reset()
    assert hostgpu.approximate_math() == model


def test_capture_misuse_raises_cuda_errors():
    with pytest.raises(torch.AcceleratorError, match="operation not permitted when stream is capturing"):
        hostgpu.begin_capture(0)  # the legacy default stream
    with pytest.raises(torch.AcceleratorError, match="cannot be performed in the present state"):
        hostgpu.end_capture(3)
    hostgpu.begin_capture(3, device=1)
    with pytest.raises(torch.AcceleratorError, match="cannot be performed in the present state"):
        hostgpu.begin_capture(3, device=1)
    hostgpu.begin_capture(3)  # device 0's stream 3 is another stream
    empty = hostgpu.end_capture(3)
    assert len(empty) == 0
    hostgpu.replay(empty)
    assert len(hostgpu.end_capture(3, device=1)) == 0
    for bad in (lambda: hostgpu.begin_capture(-1), lambda: hostgpu.begin_capture(1, device=2)):
        with pytest.raises(ValueError):
            bad()


@pytest.mark.parametrize(
    "symbol, name",
    [
        # mangled, as PTX entries and SASS name kernels: nvcc's anonymous namespace, templates
        ("_ZN6velkor41_GLOBAL__N__73eaf80a_9_kernel_cu_47e0b89837layernorm_bias_bf16_vec8_rows4_kernelILi2048EEEv"
         "P13__nv_bfloat16PKS2_S5_S5_if", "layernorm_bias_bf16_vec8_rows4_kernel<2048>"),
        ("_ZN6velkor36fp8_e4m3fn_rowwise_quant_warp_kernelILi8ELi16EEEvPK13__nv_bfloat16P13__nv_fp8_e4m3Pfll",
         "fp8_e4m3fn_rowwise_quant_warp_kernel<8, 16>"),
        ("_ZN6velkor41_GLOBAL__N__ae3c8c00_9_kernel_cu_085b559f24sarvic_apply_fp16_kernelEP6__halfPKS1_S4_PKlllll",
         "sarvic_apply_fp16_kernel"),
        # demangled, with or without return type and parameters
        ("velkor::(anonymous namespace)::sarvic_apply_bf16_kernel(__nv_bfloat16*, long const*)",
         "sarvic_apply_bf16_kernel"),
        ("void velkor::(anonymous namespace)::kernel<8, 16>(float const*, int)", "kernel<8, 16>"),
        ("velkor::{anonymous}::kernel<velkor::Tile, 4>", "kernel<Tile, 4>"),
        # not a symbol: unchanged
        ("_Znot_a_symbol", "_Znot_a_symbol"),
        ("vectorized_layer_norm_kernel", "vectorized_layer_norm_kernel"),
    ],
)
def test_launch_name_is_the_launch_logs_name_of_a_symbol(symbol, name):
    assert hostgpu.launch_name(symbol) == name
